// Sound playback on a GStreamer fake output (machines here have no sound device): the command
// answers at once, and each failing step is logged by the playback thread.

#include "desktops/audio_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "command_table.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

using fw::testing::RecordingAppHandle;
using namespace std::chrono_literals;

// A mono 16-bit PCM WAV file of a 440 Hz tone.
std::string wav(double seconds) {
    const std::uint32_t rate = 8000;
    // A length of 0.5 seconds gives 8000 * 0.5 = 4000 samples, which is 8000 bytes of data at two
    // bytes a sample.
    const auto samples = static_cast<std::uint32_t>(rate * seconds);
    std::string data;
    for (std::uint32_t i = 0; i < samples; ++i) {
        auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
        // WAV stores samples low byte first, so the bytes are split by hand and the result does
        // not depend on the machine's byte order.
        data.push_back(static_cast<char>(v & 0xFF));
        data.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // The RIFF size counts everything after its own field: 36 header bytes plus the samples, so
    // 8036 for half a second. The fields after "fmt " are PCM (1), one channel, the rate, bytes
    // per second, bytes per sample frame and bits per sample; they must agree with the two-byte
    // samples written above.
    return "RIFF" + u32(36 + data.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) +
           u16(2) + u16(16) + "data" + u32(data.size()) + data;
}

class AudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "audio");
        // The stream is a temporary, so it is flushed and closed at the end of the statement,
        // before a test opens the file.
        std::ofstream(dir_ / "audio" / "ding.wav", std::ios::binary) << wav(0.5);
        std::ofstream(dir_ / "audio" / "notes.mp3") << "these are not sounds\n";
        // A playable sound just outside the audio folder: a path that climbs out to it can only be
        // refused for where it points, not for being absent or undecodable.
        std::ofstream(dir_ / "secret.wav", std::ios::binary) << wav(0.1);
        app_.set_resource_dir(fw::PathResult{dir_.path(), {}});
    }

    std::vector<std::string> failures() const {
        // Keeps the text after the marker, in log order, so the tests compare only the message of
        // the failing step.
        std::vector<std::string> out;
        const std::string marker = "[veko_app_lib::desktops::common_cmd] Audio playback failed: ";
        for (const auto& line : logs_.lines()) {
            auto at = line.find(marker);
            if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }

    testsupport::TempDir dir_;
    testsupport::LogCapture logs_;
    RecordingAppHandle app_;
};

TEST_F(AudioTest, PlaysADecodableSoundForTheFixedTime) {
    // The file lasts 500 ms, longer than the 400 ms asked for, so the sound does not run out
    // before the time is up.
    audio_player::Output output{"fakesink", 400ms};
    auto start = std::chrono::steady_clock::now();
    audio_player::play_audio_thread(audio_player::resolve(app_, "ding.wav"), output);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_TRUE(failures().empty()) << failures().front();
}

TEST_F(AudioTest, EachFailingStepIsLogged) {
    struct Case {
        std::string filename;
        std::string sink;
        std::string logged;  // the start of the text after "Audio playback failed: "
    };
    const std::vector<Case> cases = {
        {"missing.wav", "fakesink", "打开音频文件失败: No such file or directory (os error 2)"},
        {"notes.mp3", "fakesink", "解码音频文件失败: "},
        {"ding.wav", "no-such-output", "创建音频输出流失败: no audio output element \"no-such-output\""},
        {"../secret.wav", "fakesink", "解析音频路径失败: ../secret.wav is not a file in the audio folder"},
        {"../audio/../../secret.wav", "fakesink", "解析音频路径失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        // The log capture lives through the whole loop, so each case is judged by the one entry it
        // adds, which is then the last.
        auto before = failures().size();
        audio_player::play_audio_thread(audio_player::resolve(app_, c.filename), audio_player::Output{c.sink, 100ms});
        auto after = failures();
        ASSERT_EQ(after.size(), before + 1);
        // A find anchored at position 0 is a prefix test. Cases whose text ends at the colon leave
        // the rest of the message open.
        EXPECT_EQ(after.back().rfind(c.logged, 0), 0u) << after.back();
    }
}

TEST_F(AudioTest, TheCommandAnswersBeforePlaybackEnds) {
    auto answer = std::make_shared<fw::testing::CapturedAnswer>();
    ASSERT_TRUE(invoke_handler(app_, fw::testing::make_invocation("audio", Json{{"filename", "missing.wav"}}, answer)));
    // Checked without waiting: the answer must already be there when the handler returns, even
    // though this file cannot be opened.
    ASSERT_TRUE(answer->answered());
    EXPECT_TRUE(answer->wait()->ok);
    EXPECT_EQ(answer->wait()->value, OrderedJson(nullptr));
    // The failure is logged from another thread, so the test polls for it, for at most 200 * 10 ms
    // = 2 seconds.
    for (int i = 0; i < 200 && failures().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_EQ(failures()[0].rfind("打开音频文件失败: ", 0), 0u);
}

}  // namespace
}  // namespace veko
