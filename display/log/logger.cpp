/*
 * Sends each message to the system log if its level is serious enough, falls back to the console
 * if that fails, and then writes it to the output stream in either case. The process-wide logger
 * lives behind one accessor, which naming replaces and first use fills.
 */
#include "display/log/logger.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>

namespace zorian::display {

namespace {

std::unique_ptr<Logger>& defaultLogger() {
  static std::unique_ptr<Logger> logger;
  return logger;
}

}  // namespace

Logger::Logger(std::string name, LoggerOptions options)
    : name_(std::move(name)), options_(std::move(options)) {}

void Logger::toConsole(const std::string& message) {
  // Opened anew for each message; if that fails, the line is dropped here but still reaches the
  // output stream.
  std::ofstream console(options_.consolePath, std::ios::app);
  if (console) console << name_ << "[" << ::getpid() << "]: " << message << "\r\n";
}

void Logger::Log(const std::string& message, syslog::Severity level) {
  // Lower numbers are more serious: Err (3) and Notice (5) pass, Debug (7) does not.
  if (level <= syslog::Severity::Notice) {
    auto client = syslog::SyslogClient::Connect(options_.socketPath, name_, syslog::Facility::User);
    if (!client || !client->Write(level, message)) toConsole(message);
  }
  std::ostream& out = options_.out ? *options_.out : std::cout;
  out << static_cast<int>(level) << ": " << message << '\n' << std::flush;
}

void InitDefaultLogger(std::string name, LoggerOptions options) {
  // This destroys the previous logger, so a reference obtained earlier from DefaultLogger() must
  // not be used afterwards.
  defaultLogger() = std::make_unique<Logger>(std::move(name), std::move(options));
}

Logger& DefaultLogger() {
  auto& logger = defaultLogger();
  if (!logger) logger = std::make_unique<Logger>(APP_NAME);
  return *logger;
}

}  // namespace zorian::display
