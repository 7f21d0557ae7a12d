#pragma once
// The names of the two random effects of the repeatability and maternal
// models in logs, result files and traces: the genetic effect named after the
// kinship file, the second effect by the model, either overridden by the
// entries of --component-names (first entry the genetic effect, second the
// second effect; further entries ignored, an empty entry taken as it is).
#include <string>
#include <vector>

namespace quennix {

std::vector<std::string> resolveRepeatabilityComponentNames(const std::string& kinship_path,
                                                            const std::vector<std::string>& overrides);
std::vector<std::string> resolveMaternalEnvComponentNames(const std::string& kinship_path,
                                                          const std::vector<std::string>& overrides);
std::vector<std::string> resolveMaternalGeneticComponentNames(const std::string& kinship_path,
                                                              const std::vector<std::string>& overrides);

}  // namespace quennix
