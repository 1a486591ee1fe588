#include "transceiver-rs485/usbserial/usb_serial_service_impl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "transceiver-rs485/errors/rs485_errors.h"

namespace zorian::rs485 {
namespace {

namespace fs = std::filesystem;

// A sysfs tree with USB devices and a udevadm that answers from files
// beside each device, as the real one answers from udev's database.
class FakeSysfs {
 public:
  // The process id and the counter keep trees apart, both between test processes and within one,
  // and remove_all clears what an earlier process with the same id may have left. The given name
  // becomes the last component of the sysfs root, so a test can put awkward characters there.
  explicit FakeSysfs(const std::string& name) {
    static std::atomic<int> counter{0};
    top_ = fs::temp_directory_path() /
           ("zorian-usb-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(top_);
    root_ = top_ / name;
    fs::create_directories(root_ / "bus/usb/devices");
    fs::create_directories(top_ / "bin");
    udevadm_ = top_ / "bin/udevadm";
    // The script calls "info -q name -p PATH" and "info -q property --export -p PATH", so $3 is
    // the kind of query and the last argument is the device directory. Each call is first appended
    // to udevadm.log beside the program, which lets a test prove that it was not run.
    std::ofstream(udevadm_) << "#!/bin/bash\n"
                               "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/udevadm.log\"\n"
                               "path=${@: -1}\n"
                               "case $3 in\n"
                               "  name) cat \"$path/udev-name\" ;;\n"
                               "  property) cat \"$path/udev-properties\" ;;\n"
                               "  *) exit 2 ;;\n"
                               "esac\n";
    // The temporary stream above is closed by the end of its statement, so the program is complete
    // on disk before it is made executable and run.
    fs::permissions(udevadm_, fs::perms::owner_all);
  }
  ~FakeSysfs() { fs::remove_all(top_); }

  // A root hub usb<bus> with its own device node, as every real bus has.
  void AddBus(int bus) {
    auto dir = root_ / "devices/platform" / ("usb" + std::to_string(bus));
    // The hub's dev file is found by the script too, but its name, such as bus/usb/001/001, does
    // not begin with ttyUSB and is passed over.
    device(dir, "bus/usb/00" + std::to_string(bus) + "/001", "SUBSYSTEM='usb'\n");
    fs::create_directory_symlink(dir, root_ / "bus/usb/devices" / ("usb" + std::to_string(bus)));
  }

  // A serial adapter: device <dev> on bus <bus>, interface <iface>, with a
  // tty named <tty> whose udev name is <name>.
  void AddAdapter(int bus, const std::string& dev, const std::string& iface, const std::string& tty,
                  const std::string& name, const std::string& properties) {
    auto ifaceDir = root_ / "devices/platform" / ("usb" + std::to_string(bus)) / dev / iface;
    // The layout <iface>/<tty>/tty/<tty> matters: the script takes the fourth component from the
    // end as the port path, which here is iface.
    device(ifaceDir / tty / "tty" / tty, name, properties);
    fs::create_directories(ifaceDir / tty);
    // GetSystemPath opens this link by interface name, while the script reaches the same directory
    // through the usb<bus> link. Both views must therefore exist for one adapter.
    fs::create_directory_symlink(ifaceDir, root_ / "bus/usb/devices" / iface);
  }

  std::string Root() const { return root_.string(); }
  std::string Udevadm() const { return udevadm_.string(); }
  fs::path Top() const { return top_; }

 private:
  // The script uses only the presence of dev, not its content. The other two files are what the
  // fake udevadm prints for its name and property queries.
  static void device(const fs::path& dir, const std::string& name, const std::string& props) {
    fs::create_directories(dir);
    std::ofstream(dir / "dev") << "188:0\n";
    std::ofstream(dir / "udev-name") << name << "\n";
    std::ofstream(dir / "udev-properties") << props;
  }

  // The root and the program lie below top_, so the destructor clears everything by removing that
  // one directory.
  fs::path top_, root_, udevadm_;
};

// Properties in the quoted form of udevadm's export. The \x20 is written as four literal
// characters, as the script expects to read it, and an empty serial makes the script leave the
// adapter out. The comma and blanks in the vendor's database name need the quotes that the script
// adds.
std::string ftdiProperties(const std::string& serial) {
  return "DEVNAME='/dev/ttyUSB0'\n"
         "ID_SERIAL='" +
         serial +
         "'\n"
         "ID_VENDOR_ENC='FTDI\\x20Ltd'\n"
         "ID_MODEL_ENC='FT232R\\x20USB\\x20UART'\n"
         "ID_VENDOR_ID='0403'\n"
         "ID_MODEL_ID='6001'\n"
         "SUBSYSTEM='tty'\n"
         "ID_VENDOR_FROM_DATABASE='Future Technology Devices International, Ltd'\n"
         "ID_MODEL_FROM_DATABASE='FT232 Serial (UART) IC'\n";
}

// What ftdiProperties must yield for interface 1-1:1.0 and ttyUSB0. The serial is not part of a
// UsbPort, so this value fits whichever non-empty serial a test passes.
const UsbPort kFTDI{
    .PortPath = "1-1:1.0",
    .SystemPath = "/dev/ttyUSB0",
    .DeviceName = "FT232R USB UART",
    .VendorName = "FTDI Ltd",
    .DeviceDBName = "FT232 Serial (UART) IC",
    .VendorDBName = "Future Technology Devices International, Ltd",
    .VendorID = 0x0403,
    .ProductID = 0x6001,
};

TEST(USBSerialService, GetAllPorts) {
  struct Case {
    const char* name;
    std::function<void(FakeSysfs&)> build;
    // No case expects more than one port, so the order in which find walks the tree does not
    // affect the comparison.
    std::vector<UsbPort> want;
  } cases[] = {
      {"no USB bus", [](FakeSysfs&) {}, {}},
      {"no adapter on the bus", [](FakeSysfs& s) { s.AddBus(1); }, {}},
      {"one adapter",
       [](FakeSysfs& s) {
         s.AddBus(1);
         s.AddAdapter(1, "1-1", "1-1:1.0", "ttyUSB0", "ttyUSB0", ftdiProperties("FTDI_A1"));
       },
       {kFTDI}},
      {"adapter without a serial number is not listed",
       [](FakeSysfs& s) {
         s.AddBus(1);
         s.AddAdapter(1, "1-1", "1-1:1.0", "ttyUSB0", "ttyUSB0", ftdiProperties("FTDI_A1"));
         // Differs from the first adapter in its empty serial as well as its place, and the script
         // drops it at the test for a non-empty serial.
         s.AddAdapter(1, "1-2", "1-2:1.0", "ttyUSB1", "ttyUSB1", ftdiProperties(""));
       },
       {kFTDI}},
      {"a serial device that is not a ttyUSB is not listed",
       [](FakeSysfs& s) {
         s.AddBus(1);
         // The properties are those of a valid tty with a serial, so the udev name alone keeps
         // this device out.
         s.AddAdapter(1, "1-3", "1-3:1.0", "ttyACM0", "ttyACM0", ftdiProperties("ACM"));
       },
       {}},
      {"names with quotes and a second bus",
       [](FakeSysfs& s) {
         s.AddBus(2);
         // Two round trips are covered: the script doubles the quotes around WCH and the record
         // reader halves them again, and two \x20 in a row come back as two blanks. Having only
         // bus 2 shows that the bus number is not fixed.
         s.AddAdapter(2, "2-4", "2-4:1.0", "ttyUSB3", "ttyUSB3",
                      "ID_SERIAL='X'\nID_VENDOR_ENC='Acme'\nID_MODEL_ENC='RS485\\x20\\x20Pro'\n"
                      "ID_VENDOR_ID='1a86'\nID_MODEL_ID='7523'\nSUBSYSTEM='tty'\n"
                      "ID_VENDOR_FROM_DATABASE='QinHeng \"WCH\"'\n"
                      "ID_MODEL_FROM_DATABASE='CH340 serial converter'\n");
       },
       {{.PortPath = "2-4:1.0",
         .SystemPath = "/dev/ttyUSB3",
         .DeviceName = "RS485  Pro",
         .VendorName = "Acme",
         .DeviceDBName = "CH340 serial converter",
         .VendorDBName = "QinHeng \"WCH\"",
         .VendorID = 0x1a86,
         .ProductID = 0x7523}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, so adapters from an earlier case cannot appear in this one.
    FakeSysfs sysfs("sys");
    c.build(sysfs);
    // A tool root with nothing in it: bash must still be the machine's.
    fs::create_directories(sysfs.Top() / "tools");
    ProcessRunnerImpl runner((sysfs.Top() / "tools").string());
    USBSerialServiceImpl service(runner, {.sysfsRoot = sysfs.Root(), .udevadm = sysfs.Udevadm()});
    auto got = service.GetAllPorts();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The sysfs root is handed to the script as an argument: blanks and shell
// syntax in it are only text.
TEST(USBSerialService, SysfsRootIsNeverPartOfTheScript) {
  // The name holds blanks, a command substitution, a quote and a semicolon. Were it pasted into
  // the script, a touch could run or the path could fall apart, so the test needs both the correct
  // listing and the absence of the files.
  FakeSysfs sysfs("a b $(touch pwned) ';touch pwned2'");
  sysfs.AddBus(1);
  sysfs.AddAdapter(1, "1-1", "1-1:1.0", "ttyUSB0", "ttyUSB0", ftdiProperties("FTDI_A1"));
  ProcessRunnerImpl runner;
  USBSerialServiceImpl service(runner, {.sysfsRoot = sysfs.Root(), .udevadm = sysfs.Udevadm()});
  auto got = service.GetAllPorts();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<UsbPort>{kFTDI});
  for (const auto* name : {"pwned", "pwned2"}) {
    // A relative name, so this looks in the working directory of the test; the next check looks at
    // the top of the tree.
    EXPECT_FALSE(fs::exists(name));
    EXPECT_FALSE(fs::exists(sysfs.Top() / name));
  }
}

TEST(USBSerialService, FailingScriptFailsTheListing) {
  FakeSysfs sysfs("sys");
  auto broken = sysfs.Top() / "bin/broken-bash";
  // Ignores its arguments, writes one line to standard error and exits with 3. GetAllPorts strips
  // the line's newline and appends it to the exit error, giving "exit status 3: cannot list".
  std::ofstream(broken) << "#!/bin/sh\necho cannot list >&2\nexit 3\n";
  fs::permissions(broken, fs::perms::owner_all);
  ProcessRunnerImpl runner;
  USBSerialServiceImpl service(
      runner, {.sysfsRoot = sysfs.Root(), .udevadm = sysfs.Udevadm(), .bash = broken.string()});
  auto got = service.GetAllPorts();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "exit status 3: cannot list");

  USBSerialServiceImpl missing(runner, {.sysfsRoot = sysfs.Root(),
                                        .udevadm = sysfs.Udevadm(),
                                        .bash = (sysfs.Top() / "bin/none").string()});
  // Only the failure is checked here, not its text, since a program that cannot be started has no
  // output of its own to quote.
  EXPECT_FALSE(missing.GetAllPorts());
}

TEST(USBSerialService, ScriptLines) {
  // One line exactly as the script prints it, with its newline. It parses to kFTDI, and cases put
  // it beside other lines to show what those do to the result.
  const std::string good =
      "1-1:1.0 /dev/ttyUSB0 FTDI\\x20Ltd FT232R\\x20USB\\x20UART 0403 6001 tty "
      "\"Future Technology Devices International, Ltd\" \"FT232 Serial (UART) IC\"\n";
  // The id cases sit on both sides of the limit: FfFf is 0xFFFF, the largest value accepted, and
  // 10000 is 0x10000, one more. The eight-field case puts a good line first to show that a later
  // failure still fails the whole result.
  struct Case {
    const char* name;
    std::string output;
    std::vector<UsbPort> want;
    const Error* sentinel;  // the failure, when it is one of ours
    const char* error;      // the failure's text
  } cases[] = {
      {"nothing", "", {}, nullptr, nullptr},
      {"empty lines are skipped", "\n" + good + "\n\n", {kFTDI}, nullptr, nullptr},
      {"other subsystem skipped",
       "1-2:1.0 /dev/ttyUSB1 A B 0403 6001 usb \"x\" \"y\"\n" + good,
       {kFTDI},
       nullptr,
       nullptr},
      {"upper-case hex",
       "1-1:1.0 /dev/ttyUSB0 FTDI\\x20Ltd FT232R\\x20USB\\x20UART 0403 6001 tty "
       "\"Future Technology Devices International, Ltd\" \"FT232 Serial (UART) IC\"\n"
       "3-1:1.0 /dev/ttyUSB7 V D EA60 FfFf tty \"\" \"\"\n",
       {kFTDI,
        {.PortPath = "3-1:1.0",
         .SystemPath = "/dev/ttyUSB7",
         .DeviceName = "D",
         .VendorName = "V",
         .VendorID = 0xEA60,
         .ProductID = 0xFFFF}},
       nullptr,
       nullptr},
      {"eight fields",
       good + "1-2:1.0 /dev/ttyUSB1 A B 0403 6001 tty \"x\"\n",
       {},
       &ErrInvalidPortsResponse,
       "error processing usb port script"},
      {"bad vendor hex",
       "1-2:1.0 /dev/ttyUSB1 A B 04g3 6001 tty \"x\" \"y\"\n",
       {},
       nullptr,
       "usbserial: vendor id \"04g3\" is not a 16-bit hexadecimal number"},
      {"negative product id",
       "1-2:1.0 /dev/ttyUSB1 A B 0403 -1 tty \"x\" \"y\"\n",
       {},
       nullptr,
       "usbserial: product id \"-1\" is not a 16-bit hexadecimal number"},
      {"product id over 16 bits",
       "1-2:1.0 /dev/ttyUSB1 A B 0403 10000 tty \"x\" \"y\"\n",
       {},
       nullptr,
       "usbserial: product id \"10000\" is out of range"},
      {"unreadable line",
       "1-2:1.0 /dev/ttyUSB1 A\"B C 0403 6001 tty \"x\" \"y\"\n",
       {},
       nullptr,
       "parse error on column 23: bare \" in non-quoted field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseUSBPortLines(c.output);
    if (c.error) {
      ASSERT_FALSE(got);
      // The column counts within the line being parsed: in the unreadable line the port takes 1 to
      // 7, the device 9 to 20, and A is 22, so its quote is at 23.
      EXPECT_EQ(got.error().message(), c.error);
      if (c.sentinel) {
        EXPECT_EQ(got.error(), *c.sentinel);
      }
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(USBSerialService, GetSystemPath) {
  FakeSysfs sysfs("sys");
  sysfs.AddBus(1);
  sysfs.AddAdapter(1, "1-1", "1-1:1.0", "ttyUSB0", "ttyUSB0", ftdiProperties("A"));
  // An interface with two serial devices, and one without any.
  sysfs.AddAdapter(1, "1-2", "1-2:1.0", "ttyUSB3", "ttyUSB3", ftdiProperties("B"));
  // Created through the interface's symlink, so ttyUSB1 lands beside ttyUSB3 and the lookup has
  // two names to choose from.
  fs::create_directories(fs::path(sysfs.Root()) / "bus/usb/devices/1-2:1.0/ttyUSB1");
  // The interface directory exists and opens without error but holds only "driver", which
  // exercises the empty-list branch rather than the failed open.
  fs::create_directories(fs::path(sysfs.Root()) / "devices/platform/usb1/1-4/1-4:1.0/driver");
  fs::create_directory_symlink(fs::path(sysfs.Root()) / "devices/platform/usb1/1-4/1-4:1.0",
                               fs::path(sysfs.Root()) / "bus/usb/devices/1-4:1.0");
  // Serial devices where a port path must never lead.
  fs::create_directories(fs::path(sysfs.Root()) / "bus/usb/x/ttyUSB9");
  // Makes a/b a real directory with a serial device, so that case can pass only because the slash
  // is refused.
  fs::create_directories(fs::path(sysfs.Root()) / "bus/usb/devices/a/b/ttyUSB8");
  // An empty path or "." would list the devices directory itself and find this entry, so both must
  // be refused by name.
  fs::create_directories(fs::path(sysfs.Root()) / "bus/usb/devices/ttyUSB7");

  ProcessRunnerImpl runner;
  USBSerialServiceImpl service(runner, {.sysfsRoot = sysfs.Root(), .udevadm = sysfs.Udevadm()});
  struct Case {
    const char* name;
    // The NUL case passes its length of 9 explicitly, or the string would end at the NUL and equal
    // the valid 1-1:1.0.
    std::string portPath;
    const char* want;  // nullptr: ErrNoBusForPortPath
  } cases[] = {
      {"adapter", "1-1:1.0", "/dev/ttyUSB0"},
      {"several serial devices: the lowest name", "1-2:1.0", "/dev/ttyUSB1"},
      {"interface without serial device", "1-4:1.0", nullptr},
      {"unplugged", "9-9:1.0", nullptr},
      {"climbs out", "../x", nullptr},
      {"two components", "a/b", nullptr},
      {"empty", "", nullptr},
      {"dot", ".", nullptr},
      {"dot-dot", "..", nullptr},
      {"NUL inside", std::string("1-1:1.0\0x", 9), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service.GetSystemPath(c.portPath);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // The streamed *got is evaluated only when the assertion fails, which is when there is a
      // value to show.
      ASSERT_FALSE(got) << *got;
      // Uses is() and not equality, because a refused name returns the sentinel wrapped with the
      // port path, while a failed lookup returns it bare.
      EXPECT_TRUE(is(got.error(), ErrNoBusForPortPath)) << got.error().message();
    }
  }
  // The lookup never ran a program.
  EXPECT_FALSE(fs::exists(sysfs.Top() / "bin/udevadm.log"));

  // A simulated board keeps its device files elsewhere.
  USBSerialServiceImpl simulated(
      runner, {.sysfsRoot = sysfs.Root(), .udevadm = sysfs.Udevadm(), .devRoot = "/sim/dev"});
  // The lookup only joins devRoot and the name found in sysfs and does not open the result, so
  // /sim/dev need not exist.
  EXPECT_EQ(simulated.GetSystemPath("1-1:1.0"), "/sim/dev/ttyUSB0");
}

}  // namespace
}  // namespace zorian::rs485
