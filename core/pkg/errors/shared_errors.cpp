/*
 * Defines the sentinel errors, one object per condition, so that comparing identities works across
 * the program.
 */
#include "core/pkg/errors/shared_errors.h"

namespace zorian {

// A const at namespace scope is normally private to its source file; the extern declarations in
// the included header give these external linkage, so users share one representation.
const Error ErrControllerConnectionError{"controller connection error"};
const Error ErrControllerAuthorizationError{"controller authorization error"};
const Error ErrGlobalVariableAlreadyExists{"global variable already exists"};
const Error ErrIconAlreadyExists{"icon already exists"};
const Error ErrVimbrelInvalidCredentials{"invalid credentials"};
const Error ErrInvalidSliderRow{"invalid slider row"};
const Error ErrUnsupportedDALIDeviceType{"unsupported DALI device type"};
const Error ErrInvalidDataType{"invalid data type"};
const Error ErrInvalidToken{"invalid token"};
const Error ErrInvalidQueryFormatString{"invalid query format string"};
const Error ErrSupportSessionAlreadyStarted{"support session already started"};
const Error ErrSupportSessionNotStarted{"support session not started"};

}  // namespace zorian
