#pragma once
// The DALI daemon's fixed failure conditions, shared by the LW14 client, the
// bus services, the dispatcher and the REST API. Each is one object whose
// text is its message; compare with is(err, dali::ErrX), never by text.

#include "core/pkg/errors/error.h"

namespace zorian::dali {

extern const Error ErrStoppingStoppedDispatcherService;
extern const Error ErrStartingRunningDispatcherService;
extern const Error ErrNonexistentBus;
extern const Error ErrNonexistentInstance;
extern const Error ErrNonexistentCommand;
extern const Error ErrServiceNotRunning;
extern const Error ErrInvalidDALIDeviceAddress;
extern const Error ErrInvalidDALIGroupAddress;
extern const Error ErrInvalidDALISceneNumber;
extern const Error ErrLW14BusFault;
extern const Error ErrLW14FrameError;
extern const Error ErrDALIGroupNotFound;
extern const Error ErrDALIDeviceNotFound;
extern const Error ErrInstanceNotFound;
extern const Error ErrQueryNotFound;
extern const Error ErrInvalidDALIDeviceType;
extern const Error ErrInvalidQueryType;
extern const Error ErrInvalidQuerySpecialAction;
extern const Error ErrInstanceExists;
extern const Error ErrStartingRunningDALIService;
extern const Error ErrStoppingStoppedDALIService;
extern const Error ErrUnsupported;
extern const Error ErrTimeout;

// A light level or a command code outside 0-255. A frame carries one byte,
// so a wider number cut to its low byte would set another level or send
// another command than the one asked for; it is refused instead.
extern const Error ErrInvalidDALILevel;
extern const Error ErrInvalidDALICommand;

}  // namespace zorian::dali
