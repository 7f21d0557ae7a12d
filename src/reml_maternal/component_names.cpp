/*
 * Produces the two-entry name list of a model with a genetic and a second random effect. The three
 * public functions differ only in the default they pass for the second name; one shared resolver
 * does the rest.
 */
#include "reml_maternal/component_names.h"

#include "genotype/kinship_multi.h"

namespace quennix {

namespace {

std::vector<std::string> resolve(const std::string& kinship_path, const std::vector<std::string>& overrides,
                                 const char* second) {
    std::vector<std::string> names = {default_component_name_from_kinship_path(kinship_path), second};
    // Stops at the shorter list: overrides {"G"} with second "MaternalEnv" give {"G",
    // "MaternalEnv"}, and a third override is never read.
    for (std::size_t i = 0; i < names.size() && i < overrides.size(); ++i) names[i] = overrides[i];
    return names;
}

}  // namespace

std::vector<std::string> resolveRepeatabilityComponentNames(const std::string& kinship_path,
                                                            const std::vector<std::string>& overrides) {
    return resolve(kinship_path, overrides, "PermanentEnv");
}

std::vector<std::string> resolveMaternalEnvComponentNames(const std::string& kinship_path,
                                                          const std::vector<std::string>& overrides) {
    return resolve(kinship_path, overrides, "MaternalEnv");
}

std::vector<std::string> resolveMaternalGeneticComponentNames(const std::string& kinship_path,
                                                              const std::vector<std::string>& overrides) {
    return resolve(kinship_path, overrides, "MaternalGenetic");
}

}  // namespace quennix
