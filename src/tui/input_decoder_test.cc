/*
 * Checks the input decoder against raw terminal bytes, always through the public `feed`, `next`
 * and `pending`. The `decode` helper gives each case a fresh decoder, feeds all its bytes at once
 * and drains events with flush on, so a trailing lone ESC comes out as the Esc key. The other
 * tests feed in steps to show what waits for more bytes. They also cover what a flush may and may
 * not end, how a bracketed paste stays one event, the cut at kPasteLimit, and an overlong escape
 * sequence.
 */
#include "tui/input_decoder.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

// Builds the expected key; alt and ctrl default to false, and the comparison uses KeyEvent's
// defaulted equality, so every field must match.
KeyEvent k(KeyCode code, char32_t ch = 0, bool alt = false, bool ctrl = false) {
  return KeyEvent{code, ch, alt, ctrl};
}

// Flush defaults to true here, so an incomplete sequence at the end is decoded as far as it goes
// instead of being held back.
std::vector<InputEvent> decode(std::string_view bytes, bool flush = true) {
  InputDecoder decoder;
  decoder.feed(bytes);
  std::vector<InputEvent> events;
  while (auto e = decoder.next(flush)) events.push_back(*e);
  return events;
}

TEST(InputDecoder, KeysFromBytes) {
  struct Case {
    std::string_view bytes;
    KeyEvent key;
  } cases[] = {
      {"q", k(KeyCode::kChar, 'q')},
      {"\r", k(KeyCode::kEnter)},
      {"\n", k(KeyCode::kEnter)},
      {"\t", k(KeyCode::kTab)},
      {"\x7f", k(KeyCode::kBackspace)},
      {"\x08", k(KeyCode::kBackspace)},
      {"\x03", k(KeyCode::kCtrl, 'c')},
      {"\x04", k(KeyCode::kCtrl, 'd')},
      {"\x13", k(KeyCode::kCtrl, 's')},
      {"\x1b", k(KeyCode::kEscape)},
      {"\x1b[A", k(KeyCode::kUp)},
      {"\x1b[B", k(KeyCode::kDown)},
      {"\x1b[C", k(KeyCode::kRight)},
      {"\x1b[D", k(KeyCode::kLeft)},
      {"\x1bOA", k(KeyCode::kUp)},
      {"\x1b[H", k(KeyCode::kHome)},
      {"\x1b[F", k(KeyCode::kEnd)},
      {"\x1b[1~", k(KeyCode::kHome)},
      {"\x1b[4~", k(KeyCode::kEnd)},
      {"\x1bOH", k(KeyCode::kHome)},
      {"\x1b[3~", k(KeyCode::kDelete)},
      {"\x1b[5~", k(KeyCode::kPageUp)},
      {"\x1b[6~", k(KeyCode::kPageDown)},
      {"\x1b[1;5A", k(KeyCode::kUp, 0, false, true)},
      {"\x1b[1;3D", k(KeyCode::kLeft, 0, true, false)},
      {"\x1bq", k(KeyCode::kChar, 'q', true)},
      {"\xe6\xbc\xa2", k(KeyCode::kChar, U'漢')},
      {"\x1b[I", k(KeyCode::kUnknown)},        // focus report
      {"\x1b[<0;3;4M", k(KeyCode::kUnknown)},  // mouse report
      {"\x1b[99~", k(KeyCode::kUnknown)},
      {"\xff", k(KeyCode::kUnknown)},
      {"\xc2\x9b", k(KeyCode::kUnknown)},      // a C1 control is never a character
  };
  for (const auto& c : cases) {
    auto events = decode(c.bytes);
    // Exactly one event per byte string; ASSERT stops the case before std::get reads an element
    // that is not there.
    ASSERT_EQ(events.size(), 1u) << testing::PrintToString(c.bytes);
    EXPECT_EQ(std::get<KeyEvent>(events[0]), c.key) << testing::PrintToString(c.bytes);
  }
}

TEST(InputDecoder, EscapeWaitsForTheRestOfASequence) {
  InputDecoder decoder;
  decoder.feed("\x1b");
  // A lone ESC without flush yields nothing yet and stays pending, because a sequence may still
  // follow.
  EXPECT_FALSE(decoder.next());
  EXPECT_TRUE(decoder.pending());
  decoder.feed("[");
  EXPECT_FALSE(decoder.next());
  decoder.feed("B");
  EXPECT_EQ(std::get<KeyEvent>(*decoder.next()), k(KeyCode::kDown));
  EXPECT_FALSE(decoder.pending());

  // A character cut between two reads is completed by the next one.
  decoder.feed("\xe6\xbc");
  // Two of the three bytes of 漢 are not a character yet, so nothing comes out until the third byte
  // arrives.
  EXPECT_FALSE(decoder.next());
  decoder.feed("\xa2x");
  EXPECT_EQ(std::get<KeyEvent>(*decoder.next()), k(KeyCode::kChar, U'漢'));
  EXPECT_EQ(std::get<KeyEvent>(*decoder.next()), k(KeyCode::kChar, 'x'));

  // Nothing more came: the lone ESC is the Esc key.
  decoder.feed("\x1b");
  // The same lone ESC waits without flush and becomes kEscape once flush reports the pause.
  EXPECT_FALSE(decoder.next(false));
  EXPECT_EQ(std::get<KeyEvent>(*decoder.next(true)), k(KeyCode::kEscape));
}

TEST(InputDecoder, SeveralKeysInOneRead) {
  // The ESC right before another ESC is expected as the Esc key, and the second ESC starts Up: j,
  // Down, k, Esc and Up make five events.
  auto events = decode("j\x1b[Bk\x1b\x1b[A");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(std::get<KeyEvent>(events[0]), k(KeyCode::kChar, 'j'));
  EXPECT_EQ(std::get<KeyEvent>(events[1]), k(KeyCode::kDown));
  EXPECT_EQ(std::get<KeyEvent>(events[2]), k(KeyCode::kChar, 'k'));
  EXPECT_EQ(std::get<KeyEvent>(events[3]), k(KeyCode::kEscape));
  EXPECT_EQ(std::get<KeyEvent>(events[4]), k(KeyCode::kUp));
}

TEST(InputDecoder, BracketedPasteIsOneEventWhateverItHolds) {
  // Inside the markers, CR LF, an arrow sequence and Ctrl-C stay as text; only 'a' before and 'b'
  // after are keys.
  auto events = decode("a\x1b[200~two\r\nlines \x1b[A\x03\x1b[201~b");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<KeyEvent>(events[0]), k(KeyCode::kChar, 'a'));
  EXPECT_EQ(std::get<PasteEvent>(events[1]).text, "two\r\nlines \x1b[A\x03");
  EXPECT_EQ(std::get<KeyEvent>(events[2]), k(KeyCode::kChar, 'b'));

  // Split anywhere after its start, the end marker included; a pause (flush) does not end it.
  const std::string bytes = "\x1b[200~hello world\x1b[201~";
  // Cut starts at 6, the length of the start marker, so every split falls after it; the flushed
  // first `next` must return nothing.
  for (std::size_t cut = 6; cut < bytes.size(); ++cut) {
    InputDecoder decoder;
    decoder.feed(bytes.substr(0, cut));
    EXPECT_FALSE(decoder.next(true)) << cut;
    decoder.feed(bytes.substr(cut));
    auto event = decoder.next(true);
    ASSERT_TRUE(event) << cut;
    EXPECT_EQ(std::get<PasteEvent>(*event).text, "hello world") << cut;
  }
}

TEST(InputDecoder, HugePasteIsCutAndMarked) {
  InputDecoder decoder;
  decoder.feed("\x1b[200~");
  const std::string chunk(10000, 'x');
  // Ten chunks of 10,000 bytes make 100,000 bytes, more than kPasteLimit (65,536); no event comes
  // before the end marker.
  for (int i = 0; i < 10; ++i) {
    decoder.feed(chunk);
    EXPECT_FALSE(decoder.next());
  }
  decoder.feed("\x1b[201~q");
  auto paste = std::get<PasteEvent>(*decoder.next());
  // The text is cut to exactly 65,536 bytes with truncated set, and the 'q' after the end marker
  // is still decoded as a key.
  EXPECT_EQ(paste.text.size(), kPasteLimit);
  EXPECT_TRUE(paste.truncated);
  EXPECT_EQ(std::get<KeyEvent>(*decoder.next()), k(KeyCode::kChar, 'q'));
}

TEST(InputDecoder, EndlessSequenceIsDropped) {
  // Two hundred digits after "\x1b[" end in kUnknown and the trailing 'q' still arrives as a key;
  // the count of events between them is not checked.
  auto events = decode("\x1b[" + std::string(200, '1') + "q");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<KeyEvent>(events.front()), k(KeyCode::kUnknown));
  EXPECT_EQ(std::get<KeyEvent>(events.back()), k(KeyCode::kChar, 'q'));
}

}  // namespace
}  // namespace keplux
