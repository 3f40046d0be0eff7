/*
 * Counts the calls that wait for events, puts them to sleep and wakes them, all under FLock. A
 * caller takes a slot with Enter, reads Generation before looking at the store and passes that
 * number to WaitUntil; destroying the slot gives the place back. The free functions work on one
 * process-wide instance.
 */
#include "service/read_waiters.h"

#include <algorithm>

namespace qoro {

TReadWaiters::TSlot::~TSlot() {
  // A moved-from slot has a null owner, so one grant is given back once.
  if (FOwner != nullptr)
    FOwner->Leave();
}

TReadWaiters::TSlot TReadWaiters::Enter() {
  TLockGuard guard(FLock);
  if (FStopped || FWaiting >= FCapacity)
    return TSlot(nullptr);
  ++FWaiting;
  return TSlot(this);
}

void TReadWaiters::Leave() {
  TLockGuard guard(FLock);
  --FWaiting;
}

std::uint64_t TReadWaiters::Generation() const {
  TLockGuard guard(FLock);
  return FGeneration;
}

bool TReadWaiters::WaitUntil(std::uint64_t seen, TClock::time_point until) {
  TUniqueLock lock(FLock);
  // The loop absorbs spurious wake-ups; with seen 5 and a notice that already made it 6, it does
  // not sleep.
  while (!FStopped && FGeneration == seen) {
    if (!lock.WaitUntil(FChanged, until))
      break;
  }
  return !FStopped;
}

void TReadWaiters::NotifyAll() {
  {
    TLockGuard guard(FLock);
    ++FGeneration;
  }
  FChanged.notify_all();
}

void TReadWaiters::StopAll() {
  {
    TLockGuard guard(FLock);
    FStopped = true;
  }
  FChanged.notify_all();
}

void TReadWaiters::Allow() {
  TLockGuard guard(FLock);
  FStopped = false;
}

void TReadWaiters::SetCapacity(int capacity) {
  TLockGuard guard(FLock);
  FCapacity = std::clamp(capacity, 0, cMaxWaitingReadsLimit);
}

int TReadWaiters::Capacity() const {
  TLockGuard guard(FLock);
  return FCapacity;
}

int TReadWaiters::Waiting() const {
  TLockGuard guard(FLock);
  return FWaiting;
}

TReadWaiters& ReadWaiters() {
  static TReadWaiters waiters;
  return waiters;
}

void NotifyEventWaiters() {
  ReadWaiters().NotifyAll();
}

void StopEventWaits() {
  ReadWaiters().StopAll();
}

void AllowEventWaits() {
  ReadWaiters().Allow();
}

}  // namespace qoro
