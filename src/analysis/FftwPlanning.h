#pragma once

namespace quorvin
{

/** FFTW's planners keep global state, and the analysis makes and destroys plans from more than
    one object (and thread, in tests and tools). This switches on FFTW's own planner lock in both
    precisions, so every plan in the process takes the same lock. Every object that plans calls
    it first; calls after the first do nothing. */
void serialiseFftwPlanning();

} // namespace quorvin
