// SHA-256 for the fingerprint of an input file in the run record (base/Sha256.h).
#pragma once

#include "base/Sha256.h"

namespace quill::runs {

using base::Sha256;

} // namespace quill::runs
