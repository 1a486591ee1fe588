/*
 * Lists USB serial adapters by running a bash script over sysfs and udevadm and parsing its text,
 * and resolves a single port path by reading a sysfs directory, with no process started.
 * GetAllPorts passes the script's output to ParseUSBPortLines, which splits each line with
 * ReadCSVRecord and converts the fields. GetSystemPath checks the name first and then scans for
 * ttyUSB entries. The two share only the runner and the options and keep no results, so each call
 * looks at the tree anew.
 */
#include "transceiver-rs485/usbserial/usb_serial_service_impl.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/pkg/logger/logger.h"
#include "transceiver-rs485/errors/rs485_errors.h"
#include "transceiver-rs485/usbserial/csv_record.h"

namespace zorian::rs485 {
namespace {

// $1: the sysfs root, $2: the udevadm program. udev's exported properties
// are read as text (never evaluated), and the database names are quoted
// with their own quotes doubled, so the reader gets them back as they are.
constexpr const char* kPortScript = R"script(
root=$1
udevadm=$2
for base in "$root"/bus/usb/devices/usb*/; do
  [ -d "$base" ] || continue
  find "$base" -name dev 2>/dev/null
done | while IFS= read -r devfile; do
  syspath=${devfile%/dev}
  name=$("$udevadm" info -q name -p "$syspath" 2>/dev/null) || continue
  case $name in ttyUSB*) ;; *) continue ;; esac
  props=$("$udevadm" info -q property --export -p "$syspath" 2>/dev/null) || continue
  serial= vendor_enc= model_enc= vendor_id= model_id= subsystem= vendor_db= model_db=
  while IFS= read -r line; do
    key=${line%%=*}
    value=${line#*=}
    value=${value#\'}
    value=${value%\'}
    case $key in
      ID_SERIAL) serial=$value ;;
      ID_VENDOR_ENC) vendor_enc=$value ;;
      ID_MODEL_ENC) model_enc=$value ;;
      ID_VENDOR_ID) vendor_id=$value ;;
      ID_MODEL_ID) model_id=$value ;;
      SUBSYSTEM) subsystem=$value ;;
      ID_VENDOR_FROM_DATABASE) vendor_db=$value ;;
      ID_MODEL_FROM_DATABASE) model_db=$value ;;
    esac
  done <<< "$props"
  [ -n "$serial" ] || continue
  IFS=/ read -ra parts <<< "$syspath"
  (( ${#parts[@]} >= 4 )) || continue
  port=${parts[${#parts[@]}-4]}
  printf '%s %s %s %s %s %s %s "%s" "%s"\n' "$port" "/dev/$name" "$vendor_enc" "$model_enc" \
    "$vendor_id" "$model_id" "$subsystem" "${vendor_db//\"/\"\"}" "${model_db//\"/\"\"}"
done
)script";

// Turns each literal \x20 into a blank and leaves other escapes as they stand. The script
// separates fields by blanks, so the encoded names must stay encoded until the line has been
// split.
std::string decodeBlanks(std::string_view text) {
  static constexpr std::string_view kBlank = "\\x20";
  std::string out;
  out.reserve(text.size());
  for (size_t at = text.find(kBlank); at != std::string_view::npos; at = text.find(kBlank)) {
    out.append(text.substr(0, at)).push_back(' ');
    text.remove_prefix(at + kBlank.size());
  }
  return out.append(text);
}

// Accepts hex digits of either case, with no sign and no 0x prefix. The range is tested after each
// digit, so value cannot overflow however long the field is: "10000" fails at its fifth digit,
// while "0403" gives 0x0403.
Result<uint16_t> parseHex16(const std::string& field, const char* what) {
  if (field.empty()) {
    return failf("usbserial: {} \"{}\" is not a 16-bit hexadecimal number", what, field);
  }
  unsigned long value = 0;
  for (char c : field) {
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
    if (digit < 0) {
      return failf("usbserial: {} \"{}\" is not a 16-bit hexadecimal number", what, field);
    }
    value = value * 16 + static_cast<unsigned long>(digit);
    if (value > 0xFFFF) return failf("usbserial: {} \"{}\" is out of range", what, field);
  }
  return static_cast<uint16_t>(value);
}

// One plain name: a port path names a directory right below the USB devices.
bool plainComponent(const std::string& name) {
  // A NUL must be refused too, since the system call would end the path there and open a different
  // name from the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// One bad line fails the whole listing, and the ports read before it are dropped. Empty lines and
// lines of another subsystem are skipped.
Result<std::vector<UsbPort>> ParseUSBPortLines(std::string_view output) {
  std::vector<UsbPort> ports;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.empty()) continue;

    auto fields = TRY(ReadCSVRecord(line, ' '));
    // Must come before the indexing below, which reaches fields[8].
    if (fields.size() < 9) return fail(ErrInvalidPortsResponse);
    uint16_t vendorID = TRY(parseHex16(fields[4], "vendor id"));
    uint16_t productID = TRY(parseHex16(fields[5], "product id"));
    // The ids are parsed before this test, so a malformed id fails the listing even on a line that
    // would be skipped here.
    if (fields[6] != "tty") continue;
    // The script prints vendor before model, hence DeviceName from field 3 and VendorName from
    // field 2. PortPath is the fourth component from the end of the sysfs path:
    // .../1-1:1.0/ttyUSB0/tty/ttyUSB0 gives 1-1:1.0.
    ports.push_back(UsbPort{
        .PortPath = fields[0],
        .SystemPath = fields[1],
        .DeviceName = decodeBlanks(fields[3]),
        .VendorName = decodeBlanks(fields[2]),
        .DeviceDBName = fields[8],
        .VendorDBName = fields[7],
        .VendorID = vendorID,
        .ProductID = productID,
    });
  }
  return ports;
}

// The runner is held by reference and must outlive the service.
USBSerialServiceImpl::USBSerialServiceImpl(ProcessRunner& runner, USBSerialOptions options)
    : runner_(runner), options_(std::move(options)) {}

Result<std::vector<UsbPort>> USBSerialServiceImpl::GetAllPorts() {
  // bash is the machine's own even under a tool root; what the script runs
  // comes in as its arguments.
  auto run = TRY(runner_.Run({
      .argv = {options_.bash, "-c", kPortScript, "usb-serial-ports", options_.sysfsRoot,
               options_.udevadm},
      .bypassToolRoot = true,
  }));
  if (auto exited = run.ExitError(); !exited) {
    std::string detail = run.errorOutput;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    // With nothing on standard error the exit error is returned alone; otherwise its text is
    // joined to the detail and it is kept as the cause.
    if (detail.empty()) return fail(exited.error());
    return fail(Error::withCauses(exited.error().message() + ": " + detail, {exited.error()}));
  }
  if (log::Enabled(log::Level::Trace)) {
    log::Trace("usbserial: system query result:\n " + run.output);
  }
  return ParseUSBPortLines(run.output);
}

Result<std::string> USBSerialServiceImpl::GetSystemPath(const std::string& portPath) {
  if (!plainComponent(portPath)) {
    return fail(wrap(ErrNoBusForPortPath, fmt::format("port path \"{}\"", portPath)));
  }
  // The error_code overloads report a missing directory, such as that of an unplugged adapter,
  // through ec instead of throwing.
  std::error_code ec;
  std::vector<std::string> ttys;
  for (std::filesystem::directory_iterator
           it(std::filesystem::path(options_.sysfsRoot) / "bus/usb/devices" / portPath, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find("ttyUSB") != std::string::npos) ttys.push_back(std::move(name));
  }
  if (ec || ttys.empty()) return fail(ErrNoBusForPortPath);
  // Directory order is unspecified, so the smallest name, compared as text, makes the choice
  // repeatable when an interface has several.
  return (std::filesystem::path(options_.devRoot) / *std::min_element(ttys.begin(), ttys.end()))
      .string();
}

}  // namespace zorian::rs485
