#pragma once
// The fixed failure conditions that callers react to. Each is one object,
// created once; compare with `err == ErrX` (unwrapped) or `is(err, ErrX)`.

#include "core/pkg/errors/error.h"

namespace zorian {

extern const Error ErrControllerConnectionError;
extern const Error ErrControllerAuthorizationError;
extern const Error ErrGlobalVariableAlreadyExists;
extern const Error ErrIconAlreadyExists;
extern const Error ErrVimbrelInvalidCredentials;
extern const Error ErrInvalidSliderRow;
extern const Error ErrUnsupportedDALIDeviceType;
extern const Error ErrInvalidDataType;
extern const Error ErrInvalidToken;
extern const Error ErrInvalidQueryFormatString;
extern const Error ErrSupportSessionAlreadyStarted;
extern const Error ErrSupportSessionNotStarted;

}  // namespace zorian
