/*
 * Gives each of the daemon's fixed failures its object and its text. The header must stay
 * included: a const at namespace scope is otherwise local to its own source file, and the header's
 * extern declarations are what let other files link to these.
 */
#include "transceiver-rs485/errors/rs485_errors.h"

namespace zorian::rs485 {

const Error ErrUnsupportedProtocol("unsupported protocol");
const Error ErrOnboardSerialNotPresent("onboard serial bus not present");
const Error ErrNonexistentInstance("nonexistent instance");
const Error ErrNonexistentBus("nonexistent bus");
const Error ErrNonexistentCommand("nonexistent command");
const Error ErrNonexistentQuery("specified query does not exist");
// Reads much like ErrNonexistentInstance but is a separate object, so `is` tells them apart.
const Error ErrNonexistentQueryPack("instance does not exist");
const Error ErrInvalidReadFunction("invalid read modbus function");
const Error ErrInvalidWriteFunction("invalid write modbus function");
const Error ErrWriteValueLengthNotMatchCount("length of values slice does not match count");
const Error ErrSingleCoilOperationWithMultipleParams(
    "single coil write operation with multiple params");
const Error ErrSingleRegisterOperationWithMultipleParams(
    "single register write operation with multiple params");
const Error ErrNoBusForPortPath("no bus for given path");
const Error ErrInvalidPortsResponse("error processing usb port script");

}  // namespace zorian::rs485
