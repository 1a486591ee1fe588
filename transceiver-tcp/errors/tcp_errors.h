#pragma once
// The TCP daemon's fixed failure conditions. Each is one object, created
// once; callers compare with `is(err, ErrX)`, never by text.

#include "core/pkg/errors/error.h"

namespace zorian::tcp {

extern const Error ErrInstanceAlreadyExists;
extern const Error ErrUnsupportedConnector;
extern const Error ErrInstanceNotRegistered;
extern const Error ErrCommandNotFound;
extern const Error ErrNonexistentInstance;
extern const Error ErrNonexistentQuery;
extern const Error ErrInstanceNotMatchingProtocol;
extern const Error ErrSchedulingAlreadyScheduledInstance;
extern const Error ErrScheduledWriteQuery;
extern const Error ErrInvalidReadFunction;
extern const Error ErrInvalidWriteFunction;
extern const Error ErrWriteValueLengthNotMatchCount;
extern const Error ErrSingleCoilOperationWithMultipleParams;
extern const Error ErrSingleRegisterOperationWithMultipleParams;

}  // namespace zorian::tcp
