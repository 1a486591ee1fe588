#pragma once
// The RS485 daemon's fixed failure conditions. Each is one object, created
// once; callers compare with `is(err, ErrX)`, never by text.

#include "core/pkg/errors/error.h"

namespace zorian::rs485 {

extern const Error ErrUnsupportedProtocol;
extern const Error ErrOnboardSerialNotPresent;
extern const Error ErrNonexistentInstance;
extern const Error ErrNonexistentBus;
extern const Error ErrNonexistentCommand;
extern const Error ErrNonexistentQuery;
extern const Error ErrNonexistentQueryPack;
extern const Error ErrInvalidReadFunction;
extern const Error ErrInvalidWriteFunction;
extern const Error ErrWriteValueLengthNotMatchCount;
extern const Error ErrSingleCoilOperationWithMultipleParams;
extern const Error ErrSingleRegisterOperationWithMultipleParams;
extern const Error ErrNoBusForPortPath;
extern const Error ErrInvalidPortsResponse;

}  // namespace zorian::rs485
