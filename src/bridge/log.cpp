/*
 * Passes messages to Python's logging: each call ends in log_with, which turns the level into a
 * method name and calls it on the logger, so the logger's own filtering applies.
 */
#include "bridge/log.h"

namespace brivane::bridge {

nb::object get_logger(nb::handle name) { return nb::module_::import_("logging").attr("getLogger")(name); }

static const char* method_of(LogLevel level) {
    // Indexed by enumerator value, so the order must follow LogLevel: warning is 2 and picks
    // "warning".
    static const char* const methods[] = {"debug", "info", "warning", "error"};
    return methods[static_cast<int>(level)];
}

void log_with(nb::handle logger, LogLevel level, std::string_view msg) {
    logger.attr(method_of(level))(nb::str(msg.data(), msg.size()));
}

void log_with(nb::handle logger, LogLevel level, nb::handle msg) { logger.attr(method_of(level))(msg); }

void log_at(nb::handle logger_name, LogLevel level, std::string_view msg) {
    log_with(get_logger(logger_name), level, msg);
}

void log_for_module(nb::handle module, const char* fallback, LogLevel level, std::string_view msg) {
    log_at(nb::getattr(module, "__name__", nb::str(fallback)), level, msg);
}

}  // namespace brivane::bridge
