// The errors the engines give the pipeline, compared by identity.
#pragma once

#include "base/error.h"

namespace tavmo::thumb {

// The content begins with an end-to-end magic.
inline const base::Sentinel ErrEncrypted{"thumb: end-to-end encrypted content"};
inline const base::Sentinel ErrArchiveEncrypted{"thumb: archive: encrypted"};
inline const base::Sentinel ErrArchiveTooLarge{"thumb: archive: past the listing limits"};

}  // namespace tavmo::thumb
