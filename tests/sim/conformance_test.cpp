// The simulator against the C-mode command references, frame by frame: each
// row is what a host sends and what the manual says a PLC answers, written
// here from the manual section named in the row, framed by the tests' own
// helper (never the simulator's). Every command the simulator answers, its
// refusals and the rules for dividing long commands and replies.
//
// Manuals: C200HS Operation Manual section 11 (11-2 formats, 11-3 commands);
// C200HX/HG/HE Operation Manual section 10 (10-2-1 end codes, 10-3
// commands with their frame limits and end codes); CQM1H Programming Manual
// 6-5; CPM1/CPM1A/SRM1 Programming Manual 6-3.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "simulator.h"
#include "tests/sim/host_line.h"
#include "tests/support/framing.h"

namespace {

using hlsim::Area;
using hlsim::Mode;
using kivtest::Framed;

// An intermediate frame: text, FCS, CR (no "*").
std::string Part(const std::string& text) { return Framed(text, false); }

// A frame whose FCS is wrong by one.
std::string BadFcs(const std::string& text, bool last = true) {
  std::string frame = Framed(text, last);
  char& digit = frame[text.size() + 1];
  digit = digit == '0' ? '1' : '0';
  return frame;
}

// Words `from`, `from` + 1, ... as four hex digits each: the values the
// fixture puts in TC (present value n is n).
std::string Counting(int from, int count) {
  std::string out;
  char word[8];
  for (int i = from; i < from + count; ++i) {
    std::snprintf(word, sizeof word, "%04X", i);
    out += word;
  }
  return out;
}

// Completion flags from `from` on: every third one ON, as the fixture sets them.
std::string EveryThird(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += i % 3 == 0 ? '1' : '0';
  return out;
}

struct Exchange {
  std::string send;    // raw bytes
  std::string answer;  // raw bytes, up to the CR; "" for no answer
};

struct Row {
  const char* source;  // manual and section
  const char* what;
  std::vector<Exchange> exchanges;
  Mode mode = Mode::Monitor;
  const char* model = "c200hs";
};

// The memory every row starts from.
void Preset(hlsim::Simulator& sim) {
  sim.SetWord(0, Area::DM, 100, 0x1234);
  sim.SetWord(0, Area::DM, 101, 0xABCD);
  sim.SetWord(0, Area::IR, 5, 0x0001);
  sim.SetWord(0, Area::HR, 99, 0x0002);
  sim.SetWord(0, Area::LR, 1, 0x0003);
  sim.SetWord(0, Area::AR, 7, 0x0004);
  for (int n = 0; n < 300; ++n) {
    sim.SetWord(0, Area::TC, n, uint16_t(n));
    sim.SetCompletionFlag(0, n, n % 3 == 0);
  }
  sim.SetSetValue(0, "CNT ", 12, 0x0050);
  sim.SetErrorInfo(0, 0x0810, 0x0001);
  sim.SetDmBuffer(0, 7, 0x7777);
}

TEST(SimConformance, FramesAsTheCommandReferencesGiveThem) {
  const std::string words28 = "@00WD0000" + std::string(4 * 28, '1');  // a first frame of 121 characters
  const std::vector<Row> rows = {
      // --- Every command the simulator answers.
      {"C200HS 11-3-1 IR/SR AREA READ", "RR", {{Framed("@00RR00050001"), Framed("@00RR000001")}}},
      {"C200HS 11-3-2 LR AREA READ", "RL", {{Framed("@00RL00010001"), Framed("@00RL000003")}}},
      {"C200HS 11-3-3 HR AREA READ", "RH", {{Framed("@00RH00990001"), Framed("@00RH000002")}}},
      {"C200HS 11-3-4 PV READ", "RC", {{Framed("@00RC00120002"), Framed("@00RC00000C000D")}}},
      {"C200HS 11-3-5 TC STATUS READ: \"1\" is ON", "RG", {{Framed("@00RG00020003"), Framed("@00RG00010")}}},
      {"C200HS 11-3-6 DM AREA READ", "RD", {{Framed("@00RD01000002"), Framed("@00RD001234ABCD")}}},
      {"C200HS 11-3-6 note 2: DM 6656-6999 read as 0000", "RD", {{Framed("@00RD66560001"), Framed("@00RD000000")}}},
      {"C200HS 11-3 AR AREA READ", "RJ", {{Framed("@00RJ00070001"), Framed("@00RJ000004")}}},
      {"C200HX/HG/HE 10-3-9 IR/SR AREA WRITE",
       "WR",
       {{Framed("@00WR0010ABCD0001"), Framed("@00WR00")}, {Framed("@00RR00100002"), Framed("@00RR00ABCD0001")}}},
      {"C200HS 11-3 LR AREA WRITE",
       "WL",
       {{Framed("@00WL00020102"), Framed("@00WL00")}, {Framed("@00RL00020001"), Framed("@00RL000102")}}},
      {"C200HS 11-3 HR AREA WRITE",
       "WH",
       {{Framed("@00WH0000BEEF"), Framed("@00WH00")}, {Framed("@00RH00000001"), Framed("@00RH00BEEF")}}},
      {"C200HS 11-3-11 PV WRITE: the written timers' Completion Flags turn OFF",
       "WC",
       {{Framed("@00WC00120150"), Framed("@00WC00")},
        {Framed("@00RC00120001"), Framed("@00RC000150")},
        {Framed("@00RG00120001"), Framed("@00RG000")}}},
      {"C200HS 11-3-12 TC STATUS WRITE: one character per flag, \"01\" at 6 is 6 OFF, 7 ON",
       "WG",
       {{Framed("@00WG000601"), Framed("@00WG00")}, {Framed("@00RG00060002"), Framed("@00RG0001")}}},
      {"C200HX/HG/HE 10-3-14 DM AREA WRITE",
       "WD",
       {{Framed("@00WD02001111"), Framed("@00WD00")}, {Framed("@00RD02000001"), Framed("@00RD001111")}}},
      {"C200HX/HG/HE 10-3-15 AR AREA WRITE",
       "WJ",
       {{Framed("@00WJ00011234"), Framed("@00WJ00")}, {Framed("@00RJ00010001"), Framed("@00RJ001234")}}},
      {"C200HS 11-3 SV READ 1", "R#", {{Framed("@00R#CNT 0012"), Framed("@00R#000050")}}},
      {"C200HS 11-3 SV CHANGE 1",
       "W#",
       {{Framed("@00W#TIM 00050100"), Framed("@00W#00")}, {Framed("@00R#TIM 0005"), Framed("@00R#000100")}}},
      {"C200HS 11-3-21 STATUS READ: mode in bits 9-8, 32 Kbytes not write-protected below",
       "MS",
       {{Framed("@00MS"), Framed("@00MS0003C8")}}},
      {"CPM1/CPM1A/CPM2A/CPM2C/SRM1(-V2) 4-5-19 STATUS READ: 4 Kbytes",
       "MS",
       {{Framed("@00MS"), Framed("@00MS000298")}},
       Mode::Run,
       "cpm1a"},
      {"C200HS 11-3-22 STATUS WRITE: 00 PROGRAM, 02 MONITOR, 03 RUN",
       "SC",
       {{Framed("@00SC00"), Framed("@00SC00")},
        {Framed("@00MS"), Framed("@00MS0000C8")},
        {Framed("@00SC03"), Framed("@00SC00")},
        {Framed("@00MS"), Framed("@00MS0002C8")}}},
      {"C200HS 11-3 ERROR READ: 01 reads and clears",
       "MF",
       {{Framed("@00MF01"), Framed("@00MF0008100001")}, {Framed("@00MF00"), Framed("@00MF0000000000")}}},
      {"CPM1/CPM1A/SRM1 6-3-29 TEST: the text back unaltered, no end code",
       "TS",
       {{Framed("@00TSHELLO 123"), Framed("@00TSHELLO 123")}}},
      {"C200HX/HG/HE 10-3-37 ABORT: no response",
       "XZ",
       {{Framed("@00XZ"), ""}, {Framed("@00RD01000001"), Framed("@00RD001234")}}},
      // No command reference gives CR; this is the simulator's own reply to
      // the driver's DM high-speed buffer read: the eight words after the
      // end code.
      {"(none)", "CR", {{Framed("@00CR"), Framed("@00CR00" + std::string(28, '0') + "7777")}}},
      {"CQM1H 6-5-38 Undefined Command", "IC", {{Framed("@00MM"), Framed("@00IC")}}},

      // --- Refusals.
      {"C200HX/HG/HE 10-3-14 end code 01: not executable in RUN mode",
       "01",
       {{Framed("@00WD01005555"), Framed("@00WD01")}, {Framed("@00RD01000001"), Framed("@00RD001234")}},
       Mode::Run},
      {"C200HS 11-2 FCS; C200HX/HG/HE 10-2-1 end code 13", "13", {{BadFcs("@00RD01000001"), Framed("@00RD13")}}},
      {"C200HX/HG/HE 10-3-6 end code 14: the command's length is wrong",
       "14",
       {{Framed("@00RD0100"), Framed("@00RD14")}}},
      {"C200HX/HG/HE 10-2-1 end code 14: a command that can't be divided was divided",
       "14",
       {{Part("@00RD0100"), Framed("@00RD14")}}},
      {"C200HX/HG/HE 10-3-14 end code 14: the first word of write data isn't in the first frame",
       "14",
       {{Part("@00WD0100"), Framed("@00WD14")}}},
      {"C200HS 11-2: data for one word is never divided between frames",
       "14",
       {{Part("@00WD010011"), Framed("@00WD14")}}},
      {"C200HX/HG/HE 10-3-6 end code 15: beyond the area", "15", {{Framed("@00RD99990002"), Framed("@00RD15")}}},
      {"C200HX/HG/HE 10-3-14 end code 15: write data not hexadecimal",
       "15",
       {{Framed("@00WD010012G4"), Framed("@00WD15")}}},
      {"C200HX/HG/HE 10-3-13 end code 15: the digits of write data aren't 0 or 1",
       "15",
       {{Framed("@00WG00052"), Framed("@00WG15")}, {Framed("@00RG00050001"), Framed("@00RG000")}}},
      {"C200HX/HG/HE 10-2-1 end code 16: no such operand for SV READ",
       "16",
       {{Framed("@00R#XXXX0012"), Framed("@00R#16")}}},
      {"C200HS 11-2: a single frame is 131 characters at most; end code 18",
       "18",
       {{Framed("@00WD0000" + std::string(4 * 29, '1') + "111"), Framed("@00WD18")}}},

      // --- Long commands: each intermediate frame is answered with CR.
      {"C200HS 11-2 Long Transmissions; C200HX/HG/HE 10-3-14: divided where a word ends",
       "WD in three frames",
       {{Part(words28), "\r"},
        {Part("2222"), "\r"},
        {Framed("3333"), Framed("@00WD00")},
        {Framed("@00RD00280002"), Framed("@00RD0022223333")}}},
      {"C200HS 11-3-12; CQM1H 6-5-13: WG divided between flags",
       "WG in two frames",
       {{Part("@00WG00051"), "\r"},
        {Framed("01"), Framed("@00WG00")},
        {Framed("@00RG00050003"), Framed("@00RG00101")}}},
      {"C200HX/HG/HE 10-3-14 end code A3: FCS error in a later frame",
       "A3",
       {{Part(words28), "\r"},
        {BadFcs("2222", false), Framed("@00WDA3")},
        {Framed("@00RD00000001"), Framed("@00RD000000")}}},
      {"C200HX/HG/HE 10-3-14 end code A4: a later frame divides a word",
       "A4",
       {{Part(words28), "\r"}, {Part("22"), Framed("@00WDA4")}, {Framed("@00RD00000001"), Framed("@00RD000000")}}},
      {"C200HX/HG/HE 10-3-14 end code A8: a later frame longer than 128 characters",
       "A8",
       {{Part(words28), "\r"}, {Part(std::string(4 * 32, '2')), Framed("@00WDA8")}}},

      // --- Long replies: the next frame after each CR from the host.
      {"C200HX/HG/HE 10-3-4 PV READ: 30 words in the first frame, 31 in each later one",
       "RC in three frames",
       {{Framed("@00RC00000062"), Part("@00RC00" + Counting(0, 30))},
        {"\r", Part(Counting(30, 31))},
        {"\r", Framed(Counting(61, 1))}}},
      {"C200HX/HG/HE 10-3-5 TC STATUS READ: 121 flags in the first frame, 124 in each later one",
       "RG in three frames",
       {{Framed("@00RG00000250"), Part("@00RG00" + EveryThird(0, 121))},
        {"\r", Part(EveryThird(121, 124))},
        {"\r", Framed(EveryThird(245, 5))}}},
      {"C200HX/HG/HE 10-3-4: another command in place of the delimiter is taken as one",
       "delimiter",
       {{Framed("@00RC00000031"), Part("@00RC00" + Counting(0, 30))},
        {Framed("@00RD01000001"), Framed(Counting(30, 1))}}},
      {"C200HX/HG/HE 10-3-4 and 10-3-37: ABORT in place of the delimiter ends the reply",
       "abort",
       {{Framed("@00RC00000031"), Part("@00RC00" + Counting(0, 30))},
        {Framed("@00XZ"), ""},
        {Framed("@00RD01000001"), Framed("@00RD001234")}}},
      {"C200HX/HG/HE 10-3-4: INITIALIZE in place of the delimiter ends the reply",
       "initialize",
       {{Framed("@00RC00000031"), Part("@00RC00" + Counting(0, 30))},
        {"**\r", ""},
        {Framed("@00RD01000001"), Framed("@00RD001234")}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + ": " + row.source);
    hlsim::Options options;
    options.model = row.model;
    hlsim::Simulator sim(options);
    sim.Start();
    if (std::string(row.model) == "c200hs") Preset(sim);
    sim.SetMode(0, row.mode);
    simtest::Line line(sim.port_name());
    for (const Exchange& exchange : row.exchanges) {
      line.Send(exchange.send);
      EXPECT_EQ(line.Frame(exchange.answer.empty() ? 300 : 1000), exchange.answer) << exchange.send;
    }
  }
}

}  // namespace
