/*++
Module: SharedWord.h
    The one way to use a word that another thread changes at the same time:
    the completions on the bus thread and the request side share flags,
    counts and channel masks, and user processes write into the StatusBlock
    while the driver reads it. Each access is one indivisible load or store
    of an aligned word.
--*/
#pragma once

#include <atomic>

template <class T>
inline T loadShared(const volatile T& word, std::memory_order order = std::memory_order_relaxed)
{
    return std::atomic_ref<T>(const_cast<T&>(word)).load(order);
}

template <class T>
inline void storeShared(volatile T& word, T value, std::memory_order order = std::memory_order_relaxed)
{
    std::atomic_ref<T>(const_cast<T&>(word)).store(value, order);
}
