// Polls a condition instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

template <typename Pred>
bool waitFor(Pred pred, int timeoutMs = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
