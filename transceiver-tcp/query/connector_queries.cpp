/*
 * Runs one configured query or command on a Modbus, raw TCP or HTTP client and turns the answer
 * into a QueryRun. The answer becomes named parameters, "_" plus the address for each Modbus word
 * and "_response" for text, from which EvaluateInputValues works out the outcomes. An exchange
 * that fails gives a single outcome with the error and a device state. Err carries the error to
 * the caller as well, except in RunModbusQuery, which passes on outcomes alone.
 */
#include "transceiver-tcp/query/connector_queries.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "core/pkg/logger/logger.h"
#include "core/pkg/modbuserror/modbus_error.h"
#include "transceiver-tcp/errors/tcp_errors.h"

namespace zorian::tcp {
namespace {

// Higher codes count as writes: RunModbusCommand sends them to WriteValue, RunModbusQuery refuses
// them.
constexpr uint8_t kLastReadFunction = 4;

// Word 0x1234 at address 100 becomes the parameter "_100" with the value 4660.
std::map<std::string, Dynamic> registerParameters(const RegisterMap& words) {
  std::map<std::string, Dynamic> params;
  for (const auto& [address, word] : words) params["_" + std::to_string(address)] = Dynamic(word);
  return params;
}

// An exception means the device answered and refused, which is a device error. Any other failure,
// also one that is no ModbusError, counts as a failed transaction.
QueryRun modbusFailure(const Error& err) {
  auto m = AsModbusError(err);
  int state =
      m && m->ErrorType == "exception" ? kDeviceStateDeviceError : kDeviceStateTransactionFailed;
  return {.Outcomes = {{.Err = err, .DeviceState = state}}, .Err = err};
}

QueryRun modbusRead(ModbusClient& client, const DeviceQueryTCPModbusTCP& query) {
  auto words = client.ReadValue(query.Function, query.Register, query.RegistersCount);
  if (!words) return modbusFailure(words.error());
  return {.Outcomes = EvaluateInputValues(query.InputValues, registerParameters(*words))};
}

}  // namespace

QueryRun RunModbusQuery(ModbusClient& client, const DeviceQueryTCPModbusTCP& query) {
  // The empty run has neither outcome nor error, so the log line is the only trace of a refused
  // write.
  if (query.Function > kLastReadFunction) {
    log::Error(ErrScheduledWriteQuery.message());
    return {};
  }
  // A cycle reports through its outcomes only.
  return {.Outcomes = modbusRead(client, query).Outcomes};
}

QueryRun RunModbusCommand(ModbusClient& client, const DeviceQueryTCPModbusTCP& query,
                          const Dynamic& params) {
  // Reads ignore params; only writes take their values from them.
  if (query.Function <= kLastReadFunction) return modbusRead(client, query);
  auto values = WriteParameters(params);
  if (!values) return {.Err = values.error()};
  auto written = client.WriteValue(query.Function, query.Register, query.RegistersCount, *values);
  if (!written) {
    // Wrong function codes and counts are refused before anything is sent:
    // the device's state is not in question.
    if (!AsModbusError(written.error())) return {.Err = written.error()};
    return modbusFailure(written.error());
  }
  // WriteValue returns the values sent, so the outcomes reflect what was written and not a fresh
  // read.
  return {.Outcomes = EvaluateInputValues(query.InputValues, registerParameters(*written))};
}

QueryRun RunRawQuery(RawClient& client, const std::string& name, const DeviceQueryTCPRaw& query,
                     const Dynamic& params) {
  auto parameters = ParametersList(params);
  if (!parameters) return {.Err = parameters.error()};
  auto message = Build(static_cast<const QueryRawMessage&>(query.Message), *parameters);
  if (!message) {
    log::Errorf("raw service: query {}: error building message: {}", name, message.error());
    return {.Err = message.error()};
  }

  std::string answer;
  std::optional<Error> sendError;
  if (auto sent = client.SendMessage(*message)) {
    answer = std::move(*sent);
  } else {
    // The answer stays empty but is still matched below. The state is then a failed transaction if
    // the pattern matches empty text and a device error if not; Err is the send error in both
    // cases, provided the pattern compiles.
    sendError = sent.error();
    log::Errorf("raw service: query {}: error sending message: {}", name, sent.error());
  }

  std::optional<Error> regexError;
  bool matched = false;
  // Quiet stops RE2 from logging a bad pattern itself; it is reported below.
  RE2 re(query.ResponseRegex, RE2::Quiet);
  if (!re.ok()) {
    regexError = errorf("error parsing regexp: {}: `{}`", re.error(), query.ResponseRegex);
    log::Errorf("error checking response {} against regex {}: {}", answer, query.ResponseRegex,
                *regexError);
  } else {
    // A match anywhere in the answer is enough; a pattern for the whole answer needs its own
    // anchors.
    matched = RE2::PartialMatch(answer, re);
  }

  int state = kDeviceStateOk;
  if (!matched) {
    state = kDeviceStateDeviceError;
  } else if (sendError) {
    state = kDeviceStateTransactionFailed;
  }
  if (state != kDeviceStateOk) {
    // The first cause wins: a bad pattern, then a failed send, then a mismatch, which quotes at
    // most 64 bytes of the answer.
    Error err = regexError  ? *regexError
                : sendError ? *sendError
                            : errorf("response \"{}\" does not match {}", answer.substr(0, 64),
                                     query.ResponseRegex);
    return {.Outcomes = {{.Err = err, .DeviceState = state}}, .Err = err};
  }
  std::map<std::string, Dynamic> response{{"_response", Dynamic(answer)}};
  return {.Outcomes = EvaluateInputValues(query.InputValues, response)};
}

QueryRun RunHTTPQuery(HTTPClient& client, const DeviceQueryTCPHTTP& query,
                      const HTTPParameters& instanceParameters) {
  SearchParams params;
  if (auto built =
          Build(static_cast<const SearchParams&>(query.SearchParams), instanceParameters)) {
    params = std::move(*built);
  } else {
    log::Errorf("error creating request parameters {}", built.error());
  }
  // Refused before anything is sent, so there is an error but no outcome and no device state.
  if (query.Method != "GET") return {.Err = errorf("unsupported request method {}", query.Method)};

  auto answer = client.Get(query.Url, query.AbsoluteUrl,
                           static_cast<const HeadersMap&>(query.Headers), params);
  // Only 200 passes; other success codes such as 204 are treated as failures too.
  if (!answer || answer->statusCode != 200) {
    // A failed exchange has no status of its own: it reads as a bad request.
    int code = answer ? answer->statusCode : 400;
    std::string why = answer ? fmt::format("status {}", code) : answer.error().message();
    log::Errorf("http service: error performing request: (code {}) {}", code, why);
    std::string text = fmt::format("error performing request: (code {}) {}", code, why);
    std::vector<Error> causes;
    // Only a failed exchange has an underlying error to attach; a bad status is described by the
    // text alone.
    if (!answer) causes.push_back(answer.error());
    Error err = Error::withCauses(std::move(text), std::move(causes));
    QueryRun run;
    run.Outcomes.push_back({.Err = err, .DeviceState = kDeviceStateDeviceError});
    run.Err = err;
    return run;
  }
  std::map<std::string, Dynamic> parameters{{"_response", Dynamic(answer->body)}};
  return {.Outcomes = EvaluateInputValues(query.InputValues, parameters)};
}

}  // namespace zorian::tcp
