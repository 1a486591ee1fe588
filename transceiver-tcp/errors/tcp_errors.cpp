/*
 * Holds the one definition of each error that the header declares extern. Including that header
 * matters: a const at namespace scope would otherwise be local to this file, and other files would
 * fail to link.
 */
#include "transceiver-tcp/errors/tcp_errors.h"

namespace zorian::tcp {

const Error ErrInstanceAlreadyExists("instance already exists");
// The dispatcher's tests compare this text and the next two literally, so a new wording must be
// changed there as well.
const Error ErrUnsupportedConnector("unsupported connector");
const Error ErrInstanceNotRegistered("instance not registered");
const Error ErrCommandNotFound("command not found");
const Error ErrNonexistentInstance("instance does not exist");
const Error ErrNonexistentQuery("specified query does not exist");
const Error ErrInstanceNotMatchingProtocol("invalid protocol for RAW service");
const Error ErrSchedulingAlreadyScheduledInstance("scheduling already scheduled instance");
const Error ErrScheduledWriteQuery("scheduled write query");
const Error ErrInvalidReadFunction("invalid read modbus function");
const Error ErrInvalidWriteFunction("invalid write modbus function");
const Error ErrWriteValueLengthNotMatchCount("length of values slice does not match count");
const Error ErrSingleCoilOperationWithMultipleParams(
    "single coil write operation with multiple params");
const Error ErrSingleRegisterOperationWithMultipleParams(
    "single register write operation with multiple params");

}  // namespace zorian::tcp
