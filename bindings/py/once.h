// Once-initialised cells that detach from the interpreter while they wait.
//
// A thread that finds a cell being built by another thread must not hold the interpreter
// while it sleeps: the builder may need the interpreter (it creates Python objects), and on a
// free-threaded interpreter a stop-the-world pause would otherwise wait on the sleeper. The
// builder runs attached. A build that fails with a Python error stores nothing and leaves the
// cell unbuilt, so the next use builds again; a build re-entered by its own thread (a garbage
// collection or a weak-reference callback running code that needs the same cell) is told so
// instead of waiting on itself.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "bindings/py/entry.h"

namespace kestrune::py {

class OnceFlag {
public:
    enum class Result { Ready, Failed, Reentered };

    bool is_ready() const { return state_.load(std::memory_order_acquire) == BUILT; }

    // Runs `build` (returning bool: false means a Python error is set) unless the cell is
    // built; waits detached when another thread is building. An exception from `build`
    // propagates and moves the cell to failed.
    template <class F>
    Result run(F&& build) {
        if (is_ready()) return Result::Ready;
        for (;;) {
            uint8_t s = state_.load(std::memory_order_acquire);
            if (s == BUILT) return Result::Ready;
            if (s == BUILDING) {
                if (builder_.load(std::memory_order_relaxed) == std::this_thread::get_id())
                    return Result::Reentered;
                wait_detached();
                continue;
            }
            if (!state_.compare_exchange_strong(s, BUILDING, std::memory_order_acq_rel)) continue;
            builder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
            bool ok;
            try {
                ok = build();
            } catch (...) {
                finish(FAILED);
                throw;
            }
            finish(ok ? BUILT : UNBUILT);
            return ok ? Result::Ready : Result::Failed;
        }
    }

private:
    static constexpr uint8_t UNBUILT = 0, BUILDING = 1, BUILT = 2, FAILED = 3;

    void finish(uint8_t next) {
        builder_.store(std::thread::id(), std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_.store(next, std::memory_order_release);
        }
        cv_.notify_all();
    }

    void wait_detached() {
        int saved = attachment_count();
        attachment_count() = 0;
        PyThreadState* ts = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return state_.load(std::memory_order_acquire) != BUILDING; });
        }
        PyEval_RestoreThread(ts);
        attachment_count() = saved;
    }

    std::atomic<uint8_t> state_{UNBUILT};
    std::atomic<std::thread::id> builder_{};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// A process-wide value built once on first use. `get` answers nullptr with a Python error set
// when the build failed (it will be tried again), or throws InternalFault on re-entry.
template <class T>
class OnceValue {
public:
    template <class F>
    T* get(F&& build) {
        if (flag_.is_ready()) return &*value_;
        auto result = flag_.run([&] {
            T v{};
            if (!build(v)) return false;
            value_.emplace(std::move(v));
            return true;
        });
        if (result == OnceFlag::Result::Ready) return &*value_;
        if (result == OnceFlag::Result::Reentered)
            internal_fault("a process-wide cache was re-entered while being built");
        return nullptr;
    }
    T* peek() { return flag_.is_ready() ? &*value_ : nullptr; }

    // As `get`, for a `fill(T&)` that reports a Python error by throwing ErrorAlreadySet: the
    // error leaves the cell unbuilt and is thrown on to the caller.
    template <class F>
    T& get_or_throw(F&& fill) {
        if (flag_.is_ready()) return *value_;
        T* value = get([&](T& out) {
            try {
                fill(out);
                return true;
            } catch (const ErrorAlreadySet&) {
                return false;
            }
        });
        if (!value) throw ErrorAlreadySet{};
        return *value;
    }

private:
    OnceFlag flag_;
    std::optional<T> value_;
};

}  // namespace kestrune::py
