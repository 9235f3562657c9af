#pragma once

#include <cstddef>

namespace terminal_collector {

// Moves `size` bytes with as many calls of `move_some(offset, count)` as it takes. Each call
// moves at most `count` bytes starting at `offset` and returns how many it moved, 0 when the
// stream failed or ended. False when a call moved nothing before everything was moved.
template <typename MoveSome>
bool MoveWholeBuffer(std::size_t size, MoveSome move_some) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t moved = move_some(done, size - done);
        if (moved == 0) {
            return false;
        }
        done += moved;
    }
    return true;
}

}  // namespace terminal_collector
