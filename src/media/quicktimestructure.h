#pragma once

// The whole atom structure of a movie, walked as far as any reader of it
// descends, within maxAtomDepth and maxMovieAtoms (quicktimemeta.h).

#include "quicktimeatoms.h"

#include <vector>

namespace jiyu::media::quicktime {

// False when the subtrees of the top-level atoms, counted together, break
// the bounds: too deep, too many atoms, a child that overruns a list the
// format defines, or a compressed movie header.
bool structureWithinBounds(ByteSource &source, const std::vector<Atom> &topLevel);

} // namespace jiyu::media::quicktime
