// The USB devices the viewer plugs into the host: the built-in mouse and descriptions from a
// file, refused with a reason when the host could not use them.

#include "viewer/UsbDevice.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace cloud::viewer {
namespace {

// Keeps one description file for the test, with the process id in its name so that test processes
// running at once do not share it.
class UsbDeviceTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // path is returned. A second call replaces the first text.
  std::string Write(const std::string& text) {
    std::ofstream(path_) << text;
    return path_;
  }
  ~UsbDeviceTest() override { ::unlink(path_.c_str()); }

  std::string path_ = ::testing::TempDir() + "usb-device-" + std::to_string(::getpid()) + ".json";
};

TEST_F(UsbDeviceTest, TheMouseIsAHidDeviceWithItsReportDescriptorAndStrings) {
  std::string error;
  const auto mouse = LoadUsbDevice("mouse", error);
  ASSERT_TRUE(mouse) << error;
  EXPECT_EQ(InterruptInEndpoint(*mouse), 0x81);
  // Comparing with the low byte of the total length is enough, as the mouse's 34 bytes leave the
  // high byte zero.
  EXPECT_EQ(mouse->configuration.size(), mouse->configuration[2]);
  EXPECT_EQ(mouse->configuration[25], mouse->reportDescriptor.size());  // the HID descriptor's
  const auto shared = SharedDevice(*mouse, 7);
  EXPECT_EQ(shared.id(), 7);
  ASSERT_EQ(shared.definition().stringdescriptors_size(), 2);
  // The length is given because the text holds zero bytes, at which a plain literal would stop: 2
  // header bytes and 4 letters of 2 bytes make 10.
  EXPECT_EQ(shared.definition().stringdescriptors(0).data(), std::string("\x0a\x03Z\0a\0r\0n\0", 10));
  ASSERT_EQ(shared.definition().genericdescriptors_size(), 1);
  EXPECT_EQ(shared.definition().genericdescriptors(0).type(), 0x22);
  EXPECT_EQ(shared.definition().genericdescriptors(0).data().size(), mouse->reportDescriptor.size());
}

// Each refusal case breaks one thing and keeps the rest usable, so the expected text shows which
// check refused it. The accepted configuration is 9 + 9 + 7 = 25 bytes, the 0x19 in it.
TEST_F(UsbDeviceTest, DescriptionsFromAFile) {
  const std::string device = "\"deviceDescriptor\": \"12 01 00 02 00 00 00 40 09 12 02 00 00 01 01 02 00 01\"";
  const std::string config = "\"configuration\": \"09 02 19 00 01 01 00 a0 32 09 04 00 00 01 ff 00 00 00 07 05 82 03 08 00 01\"";
  struct Case {
    std::string text;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {"{" + device + ", " + config + ", \"strings\": {\"2\": \"Pad\"}, \"reports\": [\"0102\"]}", ""},
      {"not json", "the USB device description is not a JSON object"},
      {"{" + config + "}", "bad hex in deviceDescriptor"},
      {"{\"deviceDescriptor\": \"12 01 zz\", " + config + "}", "bad hex in deviceDescriptor"},
      {"{\"deviceDescriptor\": \"12 01\", " + config + "}",
       "the device descriptor is not 18 bytes of type 1"},
      {"{" + device + ", \"configuration\": \"09 02 20 00 01 01 00 a0 32\"}",
       "the configuration's total length is not its size"},
      {"{" + device + ", \"configuration\": \"09 02 09 00 01 01 00 a0 32\"}",
       "the configuration has no interrupt IN endpoint"},
      {"{" + device + ", " + config + ", \"strings\": {\"0\": \"x\"}}",
       "strings must map indexes 1 to 255 to texts"},
      {"{" + device + ", " + config + ", \"reports\": \"01\"}", "reports is not a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh for each case, so an accepted description must leave it empty and an earlier reason
    // cannot pass for the current one.
    std::string error;
    const auto loaded = LoadUsbDevice(Write(c.text), error);
    EXPECT_EQ(loaded.has_value(), c.error.empty());
    EXPECT_EQ(error, c.error);
    if (!loaded) continue;
    EXPECT_EQ(InterruptInEndpoint(*loaded), 0x82);
    EXPECT_TRUE(loaded->reportDescriptor.empty());
    // The report was written as "0102", without a space between the bytes.
    EXPECT_EQ(loaded->reports, (std::vector<std::vector<uint8_t>>{{1, 2}}));
    EXPECT_EQ(SharedDevice(*loaded, 1).definition().genericdescriptors_size(), 0);
  }
  // This name is never written, so opening it fails before any parsing.
  std::string error;
  EXPECT_FALSE(LoadUsbDevice(path_ + ".missing", error));
  EXPECT_EQ(error, "cannot read the USB device description " + path_ + ".missing");
}

}  // namespace
}  // namespace cloud::viewer
