/*
 * Draws text, menus, dialogs and pictures on a small display and turns two polled buttons into
 * keys. Screens are composed in a fresh image and pushed whole. Waiting for keys goes through
 * readButtons, which sleeps, reads the buttons and adds the sleep to an idle count kept across
 * screens. When that count passes the time-out, readButtons itself runs the screen saver and
 * returns Key::Saver, so a waiting screen must expect that key too. Menus and dialogs first wait
 * out a button that is already down, since a menu returns while its button may still be held.
 */
#include "display/ui/ui_wrapper.h"

#include <algorithm>

#include "display/assets/panel_assets.h"
#include "display/raster/png_sampler.h"

namespace zorian::display {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kPoll{10};
constexpr milliseconds kRefreshReleasePoll{30};
constexpr milliseconds kMenuKeyPause{100};
constexpr milliseconds kSaverFirstScreen{1200};
constexpr milliseconds kScrollStep{20};
constexpr int kLabelTop = 51;
constexpr int kMenuRows = 3;
constexpr size_t kStoryLines = 4;

}  // namespace

std::string_view KeyCode(Key key) {
  switch (key) {
    case Key::Left: return "L";
    case Key::Right: return "R";
    case Key::Saver: return "X";
    case Key::None: break;
  }
  return "";
}

// Loads the font, then opens the buttons; the first failure is returned and no object is built.
// settings.buttons is read before settings is moved.
Result<std::unique_ptr<UIWrapper>> UIWrapper::Create(OledDisplay& display, GpioLines& lines,
                                                     NetworkInterfaces& network, Sleeper& sleeper,
                                                     UiSettings settings) {
  std::string fontPath = settings.fontsPath + "/" + settings.fontName;
  auto fontFile = assets::ReadFile(fontPath);
  if (!fontFile) return fail(wrap(fontFile.error(), "font"));
  auto font = Font::Load(*fontFile, settings.fontHeight);
  if (!font) return fail(wrap(font.error(), fontPath));
  auto buttons = PanelButtons::Open(lines, settings.buttons);
  if (!buttons) return fail(buttons.error());
  return std::unique_ptr<UIWrapper>(new UIWrapper(display, std::move(*buttons), network, sleeper,
                                                  std::move(settings), std::move(*font)));
}

UIWrapper::UIWrapper(OledDisplay& display, PanelButtons buttons, NetworkInterfaces& network,
                     Sleeper& sleeper, UiSettings settings, std::unique_ptr<Font> font)
    : display_(display),
      buttons_(std::move(buttons)),
      network_(network),
      sleeper_(sleeper),
      settings_(std::move(settings)),
      font_(std::move(font)) {}

// Works in characters, not pixels, with one space more than half the gap: 13 characters in a row
// of 20 get 7 / 2 + 1 = 4 spaces. Text that fills the row or exceeds it comes back unchanged.
std::string UIWrapper::CenterText(std::string_view text, int rowWidth) {
  auto length = static_cast<int>(text.size());
  if (length >= rowWidth) return std::string(text);
  return std::string(static_cast<size_t>((rowWidth - length) / 2 + 1), ' ') + std::string(text);
}

Image UIWrapper::blank() const {
  return Image::Blank(OledDisplay::kWidth, OledDisplay::kHeight,
                      display_.Format() == PixelFormat::Mono);
}

Status UIWrapper::push(const Image& image) {
  return display_.Display(ToFrame(image, display_.Format()));
}

void UIWrapper::shown(ShownScreen::Kind kind, std::string_view text, std::string_view left,
                      std::string_view right) {
  if (observer_) observer_({kind, std::string(text), std::string(left), std::string(right)});
}

// An empty label gets no box. For a text w pixels wide, the left box covers columns 0 to w + 3 and
// the right one 123 - w to 127.
void UIWrapper::drawLabels(Image& image, std::string_view left, std::string_view right) const {
  if (!left.empty()) {
    int width = font_->Width(left);
    FillBox(image, 0, kLabelTop, width + 3, OledDisplay::kHeight - 1, kWhite);
    font_->Draw(image, 2, kLabelTop + 1, left, kBlack, 0);
  }
  if (!right.empty()) {
    int width = font_->Width(right);
    FillBox(image, OledDisplay::kWidth - width - 5, kLabelTop, OledDisplay::kWidth - 1,
            OledDisplay::kHeight - 1, kWhite);
    font_->Draw(image, OledDisplay::kWidth - width - 2, kLabelTop + 1, right, kBlack, 0);
  }
}

// The message stays on the panel after the return, since nothing here clears it.
Status UIWrapper::DisplayInfo(std::string_view message, milliseconds displayTime) {
  Image image = blank();
  font_->Draw(image, 0, 0, message, kWhite, settings_.verticalSpacing);
  TRY(push(image));
  shown(ShownScreen::Kind::Info, message);
  if (displayTime > milliseconds(0)) sleeper_.Sleep(displayTime);
  return ok();
}

// Left wins when both buttons are down. Only time slept here counts as idle, so a delay of zero
// brings the saver no nearer. The comparison is strict: with 10 ms polls and a time-out of 60 s,
// the saver starts on poll 6001, at 60.01 s.
Result<Key> UIWrapper::readButtons(milliseconds delay) {
  if (delay > milliseconds(0)) sleeper_.Sleep(delay);
  if (buttons_.LeftPressed()) {
    idle_ = milliseconds(0);
    return Key::Left;
  }
  if (buttons_.RightPressed()) {
    idle_ = milliseconds(0);
    return Key::Right;
  }
  if (screenSaverEnabled_) idle_ += delay;
  if (idle_ > settings_.screenSaverTimeout) {
    // Reset before the saver runs, so that even after a failed saver the next poll begins a new
    // count.
    idle_ = milliseconds(0);
    TRY(screenSaver());
    return Key::Saver;
  }
  return Key::None;
}

// Ends on the first poll without a key. A held button keeps setting the idle count to zero, so the
// saver cannot start during the hold.
Status UIWrapper::waitForRelease(milliseconds step) {
  while (true) {
    auto key = readButtons(step);
    if (!key) return fail(key.error());
    if (*key == Key::None) return ok();
  }
}

Result<Key> UIWrapper::waitForKey(milliseconds step) {
  while (true) {
    auto key = readButtons(step);
    if (!key || *key != Key::None) return key;
  }
}

Result<Key> UIWrapper::DisplayDialog(std::string_view message, std::string_view leftLabel,
                                     std::string_view rightLabel) {
  Image image = blank();
  font_->Draw(image, 0, 0, message, kWhite, settings_.verticalSpacing);
  drawLabels(image, leftLabel, rightLabel);
  TRY(push(image));
  shown(ShownScreen::Kind::Dialog, message, leftLabel, rightLabel);
  // Otherwise a button still down from the previous screen would answer this dialog.
  if (buttons_.AnyPressed()) TRY(waitForRelease(kPoll));
  auto key = waitForKey(kPoll);
  if (!key) return key;
  // Keeps this press from reaching the next screen as well.
  TRY(waitForRelease(kPoll));
  TRY(display_.Clear());
  return *key;
}

Result<Key> UIWrapper::DisplayRefreshingDialog(std::string_view leftLabel,
                                               std::string_view rightLabel,
                                               const std::function<std::string()>& text) {
  if (buttons_.AnyPressed()) TRY(waitForRelease(kPoll));
  Key key = Key::None;
  while (key == Key::None) {
    Image image = blank();
    std::string message = text();
    font_->Draw(image, 0, 0, message, kWhite, settings_.verticalSpacing);
    drawLabels(image, leftLabel, rightLabel);
    TRY(push(image));
    shown(ShownScreen::Kind::RefreshingDialog, message, leftLabel, rightLabel);
    // No delay: the pace comes from text() and the drawing, and the idle count does not grow while
    // the dialog refreshes.
    auto read = readButtons(milliseconds(0));
    if (!read) return read;
    key = *read;
  }
  TRY(waitForRelease(kRefreshReleasePoll));
  TRY(display_.Clear());
  return key;
}

// offset is the entry on the top row and pointer the highlighted row, so their sum is the current
// entry. Returns as soon as Right is pressed, without waiting for its release.
Result<std::optional<size_t>> UIWrapper::DisplayMenu(std::string_view title,
                                                     const std::vector<std::string>& names,
                                                     size_t initialChoice) {
  const int n = static_cast<int>(names.size());
  if (n == 0) return std::optional<size_t>();
  const int rows = std::min(kMenuRows, n);
  const int choice = static_cast<int>(std::min(initialChoice, names.size() - 1));
  int offset = 0;
  int pointer = 0;
  if (choice == 0) {
    offset = 0, pointer = 0;
  } else if (choice == 1) {
    offset = 0, pointer = 1;
  } else if (choice >= n - 1) {
    // The last entry goes on the bottom row: entry 8 of 9 gives offset 8 - 3 + 1 = 6 and pointer
    // 2.
    offset = choice - rows + 1, pointer = rows - 1;
  } else {
    // Reached only with four entries or more, so rows is 3 and the choice sits on the middle row:
    // entry 4 gives offset 3, pointer 1.
    offset = choice - 1, pointer = rows - 2;
  }
  // Rows sit one text line apart, without the descent below the last pixel.
  const int rowHeight = settings_.fontHeight + settings_.verticalSpacing - 1;

  if (buttons_.AnyPressed()) TRY(waitForRelease(kPoll));
  bool firstPass = true;
  while (true) {
    Image image = blank();
    font_->Draw(image, settings_.leftMargin, 0, title, kWhite, settings_.verticalSpacing);
    drawLabels(image, "Down", "Select");
    for (int i = 0; i < rows; ++i) {
      int y = (i + 1) * rowHeight;
      uint8_t text = kWhite;
      if (i == pointer) {
        FillBox(image, 0, y, OledDisplay::kWidth - 1, (i + 2) * rowHeight, kGray);
        text = kBlack;
      }
      font_->Draw(image, settings_.leftMargin, y, names[static_cast<size_t>(offset + i)], text,
                  settings_.verticalSpacing);
    }
    TRY(push(image));
    if (observer_) {
      std::string listed(title);
      for (int i = 0; i < rows; ++i) listed += "\n" + names[static_cast<size_t>(offset + i)];
      shown(ShownScreen::Kind::Menu, listed, "Down", "Select");
    }
    // The move is already drawn while the button is still down. Without the wait for its release,
    // one long press would run on through several entries.
    if (!firstPass) {
      sleeper_.Sleep(kMenuKeyPause);
      TRY(waitForRelease(kPoll));
    }
    firstPass = false;
    auto key = waitForKey(kPoll);
    if (!key) return fail(key.error());
    if (*key == Key::Right) break;
    if (*key != Key::Left) continue;  // the screen saver ran: draw again
    ++pointer;
    if (pointer >= rows) {
      // The bottom row is highlighted only at the last entry, so a step beyond it wraps to the
      // first.
      pointer = 0, offset = 0;
    } else if (pointer == rows - 1) {
      // Inside a long list the highlight stays and the entries move: pointer 1, offset 0 becomes
      // pointer 1, offset 1.
      --pointer, ++offset;
      // At the last entry the window steps back and the highlight drops to the bottom row: of 9
      // entries, pointer 1, offset 7 becomes pointer 2, offset 6, still entry 8.
      if (pointer + offset == n - 1) ++pointer, --offset;
    }
    if (pointer + offset > n) pointer = 0, offset = 0;
  }
  TRY(display_.Clear());
  return std::optional<size_t>(static_cast<size_t>(offset + pointer));
}

Status UIWrapper::AppendAndScrollDisplay(std::string_view line, milliseconds displayTime) {
  testStory_.emplace_back(line);
  std::string message;
  size_t first = testStory_.size() > kStoryLines ? testStory_.size() - kStoryLines : 0;
  for (size_t i = first; i < testStory_.size(); ++i) message += testStory_[i] + "\n";
  return DisplayInfo(message, displayTime);
}

Status UIWrapper::DisplayImage(std::string_view fileName, milliseconds displayTime) {
  std::string path = settings_.imagesPath + "/" + std::string(fileName);
  auto file = assets::ReadFile(path);
  if (!file) return failf("image file {} does not exist", path);
  auto picture = DecodeGreyPng(*file);
  if (!picture) return fail(wrap(picture.error(), "image file " + path));
  Image image = SampleBilinear(*picture, OledDisplay::kWidth, OledDisplay::kHeight,
                               OledDisplay::kWidth, OledDisplay::kHeight);
  // A two-level panel can show grey only as a mix of lit and dark pixels.
  if (display_.Format() == PixelFormat::Mono) image = DiffuseToTwoLevels(image);
  TRY(push(image));
  shown(ShownScreen::Kind::Image, fileName);
  if (displayTime > milliseconds(0)) sleeper_.Sleep(displayTime);
  return ok();
}

std::string ScreenSaverMessage(NetworkInterfaces& network, int rowWidth) {
  auto line = [&](const char* label, const char* name) -> std::string {
    InterfaceState state = network.State(name);
    if (!state.up) return "";
    return UIWrapper::CenterText(std::string(label) + state.firstAddress, rowWidth);
  };
  std::string lan = line("LAN: ", "eth0");
  std::string wifi = line("WiFi: ", "wlan0");
  // An interface that is down gives an empty line, so WiFi moves up and the fourth line stays
  // empty.
  if (lan.size() < 2) lan = std::exchange(wifi, "");
  return UIWrapper::CenterText("Screen saver active", rowWidth) + "\n" +
         UIWrapper::CenterText("Press any key", rowWidth) + "\n" + lan + "\n" + wifi;
}

Result<bool> UIWrapper::scrollMessage(std::string_view message) {
  int x = (OledDisplay::kWidth - font_->Width(message)) / 2 + 1;
  // From just below the panel to 63 lines above its top: 128 frames of 20 ms, about 2.56 s unless
  // a button ends it.
  for (int y = OledDisplay::kHeight; y >= -(OledDisplay::kHeight - 1); --y) {
    Image image = blank();
    font_->Draw(image, x, y, message, kWhite, settings_.verticalSpacing);
    TRY(push(image));
    if (buttons_.AnyPressed()) return true;
    sleeper_.Sleep(kScrollStep);
  }
  return false;
}

// Blocks until a button has been pressed and released. The panel is lit for the first 1.2 s and
// during each scroll, dark in between, and switched on again before a normal return.
Status UIWrapper::screenSaver() {
  std::string message = ScreenSaverMessage(network_, settings_.rowWidth);
  TRY(display_.Clear());
  Image image = blank();
  font_->Draw(image, 0, 0, message, kWhite, settings_.verticalSpacing);
  TRY(push(image));
  shown(ShownScreen::Kind::ScreenSaver, message);
  sleeper_.Sleep(kSaverFirstScreen);
  TRY(display_.Hide());
  milliseconds messageTimer{0};
  while (true) {
    messageTimer += kPoll;
    if (messageTimer > settings_.screenSaverMessagePeriod) {
      messageTimer = milliseconds(0);
      TRY(display_.Show());
      auto ended = scrollMessage(message);
      if (!ended) return fail(ended.error());
      TRY(display_.Hide());
    }
    if (buttons_.AnyPressed()) break;
    sleeper_.Sleep(kPoll);
  }
  // The release is awaited below, so the press that woke the panel is not taken as a key by the
  // waiting screen.
  idle_ = milliseconds(0);
  while (buttons_.AnyPressed()) sleeper_.Sleep(kPoll);
  return display_.Show();
}

}  // namespace zorian::display
