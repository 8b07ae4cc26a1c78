#include "analysis/CaptureStamps.h"

namespace quorvin
{

bool CaptureStampQueue::push (const CaptureStamp& stamp) noexcept
{
    const auto scope = fifo.write (1);
    if (scope.blockSize1 + scope.blockSize2 == 0)
        return false;

    slots[static_cast<size_t> (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)] = stamp;
    return true;
}

bool CaptureStampQueue::hasRoom() const noexcept
{
    return fifo.getFreeSpace() > 0;
}

void CaptureStampQueue::drainInto (std::vector<CaptureStamp>& out)
{
    const auto scope = fifo.read (fifo.getNumReady());
    for (int k = 0; k < scope.blockSize1; ++k)
        out.push_back (slots[static_cast<size_t> (scope.startIndex1 + k)]);
    for (int k = 0; k < scope.blockSize2; ++k)
        out.push_back (slots[static_cast<size_t> (scope.startIndex2 + k)]);
}

void CaptureStampQueue::reset() noexcept
{
    fifo.reset();
}

} // namespace quorvin
