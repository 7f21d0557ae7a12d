#pragma once
// The huge-page advice is shared with the numerical work blocks.
#include "core/huge_pages.h"
