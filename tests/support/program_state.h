// The program-wide values the tests touch, back to how a fresh process has them.
#pragma once

#include "folder_batch.h"
#include "image_codec.h"

inline void resetProgramState() {
    program::sequenceCounter = 0;
    program::imagingToken = 0;
}
