/*
 * Ties each value to the lock that protects it: the value is private and is reached through a
 * guard, which locks when built and unlocks when destroyed. Mutex hands out exclusive guards,
 * while RwLock hands out shared or exclusive ones over the counting lock between them. A guard
 * points into the object that made it, so it must not outlive that object, and a pointer taken
 * from a guard must not be used after the guard ends.
 */
#pragma once
// The shared-state locks of the application. Bodies block, so these are ordinary thread locks;
// RwLock prefers writers so that a database swap is not starved by a stream of readers, and
// readers that arrive while a writer waits queue behind it.

#include <condition_variable>
#include <mutex>
#include <utility>

namespace veko::fw {

template <typename T>
class Mutex {
public:
    class Guard {
    public:
        Guard(std::mutex& m, T& value) : lock_(m), value_(&value) {}
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}

    Guard lock() { return Guard(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_{};
};

class WriterPreferringSharedMutex {
public:
    void lock_shared() {
        std::unique_lock lock(mutex_);
        // A queued writer also holds new readers back. A thread that has a read guard must
        // therefore not take a second one: with a writer queued in between, each would wait for
        // the other.
        readers_cv_.wait(lock, [this] { return !writer_active_ && writers_waiting_ == 0; });
        ++readers_;
    }
    void unlock_shared() {
        std::unique_lock lock(mutex_);
        // Readers need no wake-up here, since only a writer can block them and its unlock() wakes
        // them.
        if (--readers_ == 0) writers_cv_.notify_one();
    }
    void lock() {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so that arriving readers block at once: with two readers
        // inside, the writer sleeps until both leave while a third queues.
        ++writers_waiting_;
        writers_cv_.wait(lock, [this] { return !writer_active_ && readers_ == 0; });
        --writers_waiting_;
        writer_active_ = true;
    }
    void unlock() {
        std::unique_lock lock(mutex_);
        writer_active_ = false;
        // Waiting writers go first, one at a time; readers are woken, all together, once no writer
        // is queued.
        if (writers_waiting_ > 0) writers_cv_.notify_one();
        else readers_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writer_active_ = false;
};

template <typename T>
class RwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(WriterPreferringSharedMutex& m, const T& value) : m_(&m), value_(&value) { m_->lock_shared(); }
        // The source's null m_ keeps its destructor from unlocking, so each lock_shared() is
        // released once.
        ReadGuard(ReadGuard&& other) noexcept : m_(std::exchange(other.m_, nullptr)), value_(other.value_) {}
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (m_) m_->unlock_shared();
        }
        const T* operator->() const { return value_; }
        const T& operator*() const { return *value_; }

    private:
        WriterPreferringSharedMutex* m_;
        const T* value_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriterPreferringSharedMutex& m, T& value) : m_(&m), value_(&value) { m_->lock(); }
        WriteGuard(WriteGuard&& other) noexcept : m_(std::exchange(other.m_, nullptr)), value_(other.value_) {}
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (m_) m_->unlock();
        }
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }

    private:
        WriterPreferringSharedMutex* m_;
        T* value_;
    };

    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}

    ReadGuard read() { return ReadGuard(mutex_, value_); }
    WriteGuard write() { return WriteGuard(mutex_, value_); }

private:
    WriterPreferringSharedMutex mutex_;
    T value_{};
};

}  // namespace veko::fw
