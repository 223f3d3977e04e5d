// The engine's stream vectors on the device (vectors.cpp).
#pragma once

#include <cstdint>

#include "qxpk_lite.h"

// Every built-in row in its own profile, with a primed and a separate work object per profile.
// Prints one "[INFO]" line; 0 when all rows passed, else 1 after a "FAIL" line.
int32_t conformance_vectors();

// The built-in rows of the 8k profile, with one object as both primed and work, primed again
// before each call. dest must hold vectors_max_message() + 64 bytes. Returns the number of rows
// checked, or -1 after a "FAIL" line.
int32_t conformance_vectors_8k(qxpk_lite_model_8k &model, uint8_t *dest, uint64_t dest_cap);

// The longest built-in message, in bytes.
uint32_t vectors_max_message();
