// The panic record: a failure that ends a thread, a task or the process is
// appended to "panic.log" in the log folder, with the time, where it happened,
// its message and a backtrace, before the usual report on standard error.
#pragma once
#include <exception>
#include <source_location>
#include <string_view>

namespace brevanto {

// Installs the record for std::terminate (an exception escaping a thread, a
// noexcept function or main) and for fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT). The handlers that were there before still run after the
// record. Only the first call has an effect. Call it after configure_app_log:
// before that there is no folder to write to, and nothing is recorded.
void install_panic_hook();

// The text of a failure: what() of a std::exception, a thrown string, or
// "non-string panic payload" for anything else.
std::string_view panic_message(const std::exception_ptr& failure);

// Appends one record. Writes with plain system calls and no allocation, so it
// is safe on a thread that is failing; every error is ignored.
void write_panic_record(std::string_view location, std::string_view message);

// For task boundaries that catch a failure and keep running (the blocking
// pool, the runtime's tasks): records it with the boundary's location and
// reports it on standard error.
void report_task_panic(const std::exception_ptr& failure,
                       const std::source_location& where = std::source_location::current());

}  // namespace brevanto
