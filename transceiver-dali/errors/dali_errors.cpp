/*
 * Defines each fixed error once, so that all code compares against the same object. Including the
 * header matters: its extern declarations give these constants external linkage, which a const at
 * namespace scope would otherwise lack, and users elsewhere would fail to link. The texts are seen
 * outside too, in the REST API's error replies and in the log.
 */
#include "transceiver-dali/errors/dali_errors.h"

namespace zorian::dali {

const Error ErrStoppingStoppedDispatcherService{
    "trying to stop already stopped dispatcher service"};
const Error ErrStartingRunningDispatcherService{
    "trying to start already running dispatcher service"};
const Error ErrNonexistentBus{"bus with specified ID does not exist"};
const Error ErrNonexistentInstance{"instance with specified ID does not exist"};
const Error ErrNonexistentCommand{"command with specified name does not exist"};
// A dispatcher test searches the log for this text, so the two change together.
const Error ErrServiceNotRunning{"dispatcher service is not running"};
const Error ErrInvalidDALIDeviceAddress{"invalid DALI device address"};
const Error ErrInvalidDALIGroupAddress{"invalid DALI group address"};
const Error ErrInvalidDALISceneNumber{"invalid DALI scene number"};
const Error ErrLW14BusFault{"LW14 bus fault"};
const Error ErrLW14FrameError{"frame error"};
const Error ErrDALIGroupNotFound{"DALI group not found"};
const Error ErrDALIDeviceNotFound{"DALI device not found"};
// A separate object from ErrNonexistentInstance; callers must test for the one they mean.
const Error ErrInstanceNotFound{"instance not found"};
const Error ErrQueryNotFound{"query not found"};
const Error ErrInvalidDALIDeviceType{"invalid DALI device type"};
const Error ErrInvalidQueryType{"invalid DALI query type"};
const Error ErrInvalidQuerySpecialAction{"invalid DALI query special action"};
const Error ErrInstanceExists{"instance already exists"};
const Error ErrStartingRunningDALIService{"starting already running DALI service"};
const Error ErrStoppingStoppedDALIService{"stopping already stopped DALI service"};
const Error ErrUnsupported{"unsupported feature"};
const Error ErrTimeout{"timeout"};
const Error ErrInvalidDALILevel{"invalid DALI level"};
const Error ErrInvalidDALICommand{"invalid DALI command"};

}  // namespace zorian::dali
