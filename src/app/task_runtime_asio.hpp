// The Asio side of the task runtime, for .cpp files that set timers or run
// coroutines on it. Pulls in Asio: never include it from a header.
#pragma once
#include <boost/asio/io_context.hpp>

#include "app/task_runtime.hpp"

namespace brevanto {

boost::asio::io_context& async_io_context(TaskRuntime& runtime);

}  // namespace brevanto
