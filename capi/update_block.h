// A quern::Update as the C structs of quern.h, in one allocation that quern_update_free releases.
#pragma once

#include "quern.h"
#include "stream/stream.h"

namespace quern_c {

// The update in one block (never null; an update with nothing in it costs no allocation).
// Throws std::bad_alloc.
const quern_update* to_block(const quern::Update& update);

}  // namespace quern_c
