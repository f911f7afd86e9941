#include "base/Diag.h"
#include "tests/support/StderrCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Recorded {
    LogLevel level;
    std::string line;
};
std::vector<Recorded> gEventLog;

void recordEvent(LogLevel level, const char* line)
{
    gEventLog.push_back({level, line});
}

class DiagTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gEventLog.clear();
        diagSetEventLogHook(recordEvent);
        diagSetVerboseFlags(0, 0xFFFFFFFFu);
        diagSetAllLevels(kLogWarning);
        diagSetConsoleLevel(kLogWarning);
    }
    void TearDown() override { diagSetEventLogHook(nullptr); }
};

TEST_F(DiagTest, StorageBlockStartsAsDocumented)
{
    DiagStorage& s = diagStorage();
    EXPECT_EQ(std::string(s.tag, 12), "DIAG STORAGE");
    EXPECT_EQ(s.reserved, 2u);
    EXPECT_STREQ(s.contexts[0].context_name, "socmend");
    EXPECT_STREQ(s.contexts[47].context_name, "libfirmware");
    EXPECT_STREQ(s.contexts[59].context_name, "libqv_crypto");
    EXPECT_EQ(sizeof s.contexts / sizeof s.contexts[0], 142u);
}

TEST_F(DiagTest, PrefixPartsFollowTheFlagsInOrder)
{
    struct Case {
        std::uint32_t flags;
        unsigned context;
        std::string expected;
    };
    const std::string pid = std::string("[").append(std::to_string(getpid())).append("]:");
    const std::string exe = std::string("[") + diagProgramBaseName() + "]:";
    const std::vector<Case> cases = {
        {0, 0, "[ERR]:hello 7"},
        {kDiagContextName, 0, "[ERR]:[socmend]:hello 7"},
        {kDiagContextName, 47, "[ERR]:[libfirmware]:hello 7"},
        {kDiagContextName, 500, "[ERR]:[<unregistered>]:hello 7"},
        {kDiagSourceLine, 0, "[ERR]:[Foo.cpp:42]:hello 7"},
        {kDiagProcessId, 0, "[ERR]:" + pid + "hello 7"},
        {kDiagProgramName | kDiagContextName | kDiagSourceLine | kDiagProcessId, 59,
         "[ERR]:" + exe + "[libqv_crypto]:[Foo.cpp:42]:" + pid + "hello 7"},
    };
    for (const Case& c : cases) {
        diagSetVerboseFlags(c.flags, ~c.flags);
        StderrCapture capture;
        diagLog(c.context, kLogError, "dir\\Foo.cpp", 42, false, 0, "hello %d", 7);
        EXPECT_EQ(capture.text(), c.expected + "\n") << "flags " << c.flags;
    }
}

TEST_F(DiagTest, TimestampHasItsBracketedForm)
{
    diagSetVerboseFlags(kDiagTimestamp, 0);
    StderrCapture capture;
    diagLog(0, kLogError, "A.cpp", 1, false, 0, "x");
    const std::string text = capture.text();
    // [MM/DD/YYYY HH:MM:SS ZONE]: then the message
    ASSERT_GE(text.size(), 30u);
    EXPECT_EQ(text.substr(0, 7), "[ERR]:[");
    EXPECT_EQ(text[9], '/');
    EXPECT_EQ(text[12], '/');
    EXPECT_NE(text.find("]:x\n"), std::string::npos);
}

TEST_F(DiagTest, ErrorTextIsAppendedAndTrailingNewlinesRemoved)
{
    StderrCapture capture;
    diagLog(0, kLogError, "A.cpp", 1, true, 0x20040003, "Bad %s", "context");
    diagLog(0, kLogWarning, "A.cpp", 1, false, 0, "two newlines\n\n");
    EXPECT_EQ(capture.text(), "[ERR]:Bad context: The diag context is invalid.\n[WRN]:two newlines\n");
}

TEST_F(DiagTest, LongLinesAreCutAt8191Characters)
{
    const std::string big(10000, 'a');
    StderrCapture capture;
    diagLog(0, kLogError, "A.cpp", 1, false, 0, "%s", big.c_str());
    EXPECT_EQ(capture.text().size(), 8191u + 1u);
}

TEST_F(DiagTest, ConsoleAndEventLogFollowTheirLevels)
{
    struct Case {
        unsigned consoleLevel;
        LogLevel level;
        bool onConsole;
        bool inEventLog;
    };
    const Case cases[] = {
        {kLogWarning, kLogError, true, true},   {kLogWarning, kLogWarning, true, true},
        {kLogWarning, kLogInfo, false, true},   {kLogInfo, kLogInfo, true, true},
        {kLogTrace, kLogDebug, true, false},    {kLogTrace, kLogTrace, true, false},
        {0, kLogError, false, true},
    };
    for (const Case& c : cases) {
        gEventLog.clear();
        diagSetConsoleLevel(c.consoleLevel);
        StderrCapture capture;
        diagLog(0, c.level, "A.cpp", 1, false, 0, "msg");
        EXPECT_EQ(!capture.text().empty(), c.onConsole) << c.consoleLevel << "/" << c.level;
        EXPECT_EQ(gEventLog.size(), c.inEventLog ? 1u : 0u) << c.consoleLevel << "/" << c.level;
    }
}

TEST_F(DiagTest, GateTestsTheContextLevelBeforeFormatting)
{
    diagSetAllLevels(kLogWarning);
    int formatted = 0;
    auto argument = [&] { return ++formatted; };
    StderrCapture capture;
    LOG_INFO("not shown %d", argument());
    DIAG_AT(kDiagFirmware, kLogWarning, "shown %d", argument());
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(capture.text(), "[WRN]:shown 1\n");
    EXPECT_FALSE(diagEnabled(500, kLogError));
}

TEST_F(DiagTest, ErrnoIsPreserved)
{
    StderrCapture capture;
    errno = 1234;
    diagLog(0, kLogError, "A.cpp", 1, true, 2, "x");
    EXPECT_EQ(errno, 1234);
    const unsigned char byte = 0;
    diagLogHexDump(0, kLogError, "A.cpp", 1, "y", &byte, 1);
    EXPECT_EQ(errno, 1234);
}

TEST_F(DiagTest, HexDumpOfTwentyBytes)
{
    unsigned char data[20];
    for (int i = 0; i < 20; ++i)
        data[i] = static_cast<unsigned char>(0x41 + i);
    data[3] = 0x00;
    StderrCapture capture;
    diagLogHexDump(0, kLogError, "A.cpp", 1, "Sent:", data, sizeof data);
    const std::string expected =
        "[ERR]:Sent:\n"
        "    0000: 41 42 43 00 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  ABC.EFGHIJKLMNOP\n"
        "    0010: 51 52 53 54                                       QRST            \n";
    EXPECT_EQ(capture.text(), expected);
    // Each dump line has 77 characters with its newline; the last newline is
    // removed and the console writer adds one back.
    const std::size_t firstLine = expected.find('\n') + 1;
    EXPECT_EQ(expected.find('\n', firstLine) + 1 - firstLine, 77u);
}

TEST_F(DiagTest, HexDumpIsLimitedToWholeLinesThatFit)
{
    std::vector<unsigned char> data(100000, 0xAA);
    StderrCapture capture;
    diagLogHexDump(0, kLogError, "A.cpp", 1, "big", data.data(), data.size());
    const std::string text = capture.text();
    EXPECT_LE(text.size(), 8192u);
    const std::size_t lines = (8192 - std::string("[ERR]:big\n").size() - 1) / 77;
    EXPECT_EQ(text.size(), std::string("[ERR]:big\n").size() + lines * 77);
}

}  // namespace

// Records what the facility hands an extra sink.
class RecordingSink : public DiagLineSink {
public:
    void writeLine(LogLevel level, const char* line, std::size_t length) override
    {
        lines.push_back({level, std::string(line, length)});
    }
    std::vector<Recorded> lines;
};

class DiagExtraSinkTest : public DiagTest {
protected:
    void TearDown() override
    {
        diagSetExtraSink(nullptr, 0);
        DiagTest::TearDown();
    }
};

TEST_F(DiagExtraSinkTest, SinkGetsItsLevelWhileConsoleAndEventLogKeepTheirs)
{
    // The contexts and the console at the -l level, the sink at its own.
    struct Case {
        unsigned level;      // -l: contexts and console
        unsigned sinkLevel;  // 0: no sink
        LogLevel message;
        bool onConsole;
        bool inEventLog;
        bool inSink;
    };
    const Case cases[] = {
        {kLogWarning, kLogDebug, kLogError, true, true, true},
        {kLogWarning, kLogDebug, kLogWarning, true, true, true},
        {kLogWarning, kLogDebug, kLogInfo, false, false, true},
        {kLogWarning, kLogDebug, kLogDebug, false, false, true},
        {kLogWarning, kLogDebug, kLogTrace, false, false, false},
        {kLogInfo, kLogDebug, kLogInfo, true, true, true},
        {kLogTrace, kLogTrace, kLogTrace, true, false, true},
        {kLogWarning, 0, kLogInfo, false, false, false},
        {kLogWarning, 0, kLogWarning, true, true, false},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.level) + "/" + std::to_string(c.sinkLevel) + "/" +
                                  std::to_string(c.message);
        RecordingSink sink;
        diagSetAllLevels(c.level);
        diagSetConsoleLevel(c.level);
        diagSetExtraSink(c.sinkLevel != 0 ? &sink : nullptr, c.sinkLevel);
        gEventLog.clear();
        StderrCapture capture;
        // Through the gate, as every module logs.
        DIAG_AT(kDiagFirmware, c.message, "msg %d", 5);
        EXPECT_EQ(!capture.text().empty(), c.onConsole) << label;
        EXPECT_EQ(gEventLog.size(), c.inEventLog ? 1u : 0u) << label;
        ASSERT_EQ(sink.lines.size(), c.inSink ? 1u : 0u) << label;
        if (c.inSink) {
            EXPECT_EQ(sink.lines[0].level, c.message) << label;
            EXPECT_NE(sink.lines[0].line.find("msg 5"), std::string::npos) << label;
        }
        diagSetExtraSink(nullptr, 0);
    }
}

TEST_F(DiagExtraSinkTest, GateOpensForTheSinkOnlyWhileItIsSet)
{
    RecordingSink sink;
    diagSetAllLevels(kLogWarning);
    EXPECT_FALSE(diagEnabled(kDiagProgram, kLogDebug));
    diagSetExtraSink(&sink, kLogDebug);
    EXPECT_TRUE(diagEnabled(kDiagProgram, kLogDebug));
    EXPECT_FALSE(diagEnabled(kDiagProgram, kLogTrace));
    diagSetExtraSink(nullptr, kLogDebug);
    EXPECT_FALSE(diagEnabled(kDiagProgram, kLogDebug));
}

TEST_F(DiagExtraSinkTest, HexDumpReachesTheSinkWhole)
{
    RecordingSink sink;
    diagSetAllLevels(kLogWarning);
    diagSetExtraSink(&sink, kLogTrace);
    const unsigned char data[3] = {1, 2, 3};
    StderrCapture capture;
    DIAG_HEXDUMP(kDiagProgram, kLogTrace, "Sent:", data, sizeof data);
    EXPECT_EQ(capture.text(), "");
    ASSERT_EQ(sink.lines.size(), 1u);
    // Three bytes, 13 empty positions, the blank after the eighth and the one before the text column.
    EXPECT_EQ(sink.lines[0].line,
              "[TRC]:Sent:\n    0000: 01 02 03 " + std::string(13 * 3 + 2, ' ') + "..." + std::string(13, ' '));
}
