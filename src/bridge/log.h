// Loggers: the host's logging.getLogger(name), and a message logged at a level.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace brivane::bridge {

namespace nb = nanobind;

enum class LogLevel { debug, info, warning, error };

// logging.getLogger(name).
nb::object get_logger(nb::handle name);
// logger.<level>(msg), for a logger object (msg is the whole text).
void log_with(nb::handle logger, LogLevel level, std::string_view msg);
// The same for a message that is already a host str (handed over as it is).
void log_with(nb::handle logger, LogLevel level, nb::handle msg);
// logging.getLogger(name).<level>(msg).
void log_at(nb::handle logger_name, LogLevel level, std::string_view msg);
// The same, with the logger named after a module (its __name__; `fallback` without one).
void log_for_module(nb::handle module, const char* fallback, LogLevel level, std::string_view msg);

}  // namespace brivane::bridge
