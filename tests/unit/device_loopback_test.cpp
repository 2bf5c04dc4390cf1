// Device loopback on the simulated sound layer: choosing the device by its exact name or the
// default, the float-only mix-format check, every set-up failure, and the format a source reports
// from construction on.
#include <gtest/gtest.h>

#include "platform/sim/sim_sound_capture.hpp"
#include "quenlo/device_loopback.hpp"
#include "support/sound_test_support.hpp"

namespace {

using namespace quenlo;
using platform::SoundFailure;
using platform::SoundFailureKind;
using platform::SoundFormat;
using platform::sim::SimDevicesScript;
using platform::sim::SimRenderDeviceScript;
using platform::sim::SimSoundCapture;

SimRenderDeviceScript output(std::optional<std::string> name, SoundFormat mix = SoundFormat::float32(48000, 2)) {
  SimRenderDeviceScript device;
  device.friendly_name = std::move(name);
  device.stream.mix_format = mix;
  return device;
}

SimDevicesScript outputs(std::vector<SimRenderDeviceScript> devices, std::optional<std::size_t> default_output = 0) {
  SimDevicesScript script;
  script.outputs = std::move(devices);
  script.default_output = default_output;
  return script;
}

const SoundFailure refused{SoundFailureKind::AccessDenied, 0x80070005, "Access is denied."};
const SoundFailure broken{SoundFailureKind::Other, 0x80004005, "Unspecified error\r\n"};

class DeviceLoopbackTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimSoundCapture> sound = std::make_shared<SimSoundCapture>();

  // The name of the device find_render_device picked (through the stream it opens), or the error.
  std::string picked(const std::optional<std::string>& name) {
    auto devices = sound->open_render_devices();
    auto device = find_render_device(**devices, name);
    if (!device) return "error: " + device.error().display_text();
    return (*device)->friendly_name().value_or("(unnamed)");
  }
};

TEST_F(DeviceLoopbackTest, FindsTheDefaultOrTheDeviceWithExactlyThatName) {
  sound->set_devices(outputs({output("Speakers"), output(""), output("Headphones (USB)"), output("Café")}, 2));
  EXPECT_EQ(picked(std::nullopt), "Headphones (USB)");
  EXPECT_EQ(picked("Speakers"), "Speakers");
  EXPECT_EQ(picked("Café"), "Café");
  for (const char* other : {"speakers", "Speakers ", "Cafe", "Headphones", ""}) {
    EXPECT_EQ(picked(other), "error: device not found") << other;
  }
}

TEST_F(DeviceLoopbackTest, DefaultDeviceFailuresAreAllNotFound) {
  sound->set_devices(outputs({output("Speakers")}, std::nullopt));
  EXPECT_EQ(picked(std::nullopt), "error: device not found");
  auto script = outputs({output("Speakers")});
  script.default_failure = broken;
  sound->set_devices(script);
  EXPECT_EQ(picked(std::nullopt), "error: device not found");
}

TEST_F(DeviceLoopbackTest, ListingFailuresAreMapped) {
  auto script = outputs({output("Speakers")});
  script.list_failure = broken;
  sound->set_devices(script);
  EXPECT_EQ(picked("Speakers"),
            "error: backend error: IMMDeviceEnumerator::EnumAudioEndpoints: Unspecified error (0x80004005)");
  script.list_failure = refused;
  sound->set_devices(script);
  EXPECT_EQ(picked("Speakers"), "error: permission denied");
}

TEST(CheckMixFormat, AcceptsIeeeFloatOnly) {
  auto extensible = [](std::uint16_t extension_size, bool float_sub_format) {
    SoundFormat format = SoundFormat::float32(44100, 6);
    format.format_tag = SoundFormat::tag_extensible;
    format.extension_size = extension_size;
    format.float_sub_format = float_sub_format;
    return format;
  };
  SoundFormat pcm16{SoundFormat::tag_pcm, 2, 48000, 16, 0, false};
  SoundFormat float64 = SoundFormat::float32(96000, 2);
  float64.bits_per_sample = 64;

  struct Case {
    std::optional<SoundFormat> format;
    const char* result;
  };
  const Case cases[] = {
      {SoundFormat::float32(48000, 2), "48000/2"},
      {float64, "96000/2"},  // the bit depth plays no part
      {extensible(22, true), "44100/6"},
      {extensible(21, true), "backend error: unsupported mix format (not IEEE float): tag=65534 bits=32"},
      {extensible(22, false), "backend error: unsupported mix format (not IEEE float): tag=65534 bits=32"},
      {pcm16, "backend error: unsupported mix format (not IEEE float): tag=1 bits=16"},
      {std::nullopt, "backend error: GetMixFormat returned null format"},
  };
  for (const auto& c : cases) {
    auto checked = check_mix_format(c.format);
    std::string result = checked ? std::to_string(checked->sample_rate) + "/" + std::to_string(checked->channels)
                                 : checked.error().display_text();
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(DeviceLoopbackTest, SetUpFailuresNameTheirOperation) {
  struct Case {
    const char* name;
    SimDevicesScript devices;
    const char* error;
  };
  auto with = [](auto change) {
    SimDevicesScript script = outputs({output("Speakers")});
    change(script);
    return script;
  };
  const Case cases[] = {
      {"no device list", with([](auto& s) { s.open_failure = broken; }),
       "backend error: CoCreateInstance(MMDeviceEnumerator): Unspecified error (0x80004005)"},
      {"empty device list", with([](auto& s) { s.opens_nothing = true; }),
       "backend error: CoCreateInstance(MMDeviceEnumerator): the call succeeded but gave nothing back (0x00000000)"},
      {"no default", with([](auto& s) { s.default_output = std::nullopt; }), "device not found"},
      {"device refuses", with([](auto& s) { s.outputs[0].open_failure = refused; }), "permission denied"},
      {"device fails", with([](auto& s) { s.outputs[0].open_failure = broken; }),
       "backend error: IMMDevice::Activate(IAudioClient): Unspecified error (0x80004005)"},
      {"device gives nothing", with([](auto& s) { s.outputs[0].opens_nothing = true; }),
       "backend error: IMMDevice::Activate(IAudioClient): the call succeeded but gave nothing back (0x00000000)"},
      {"mix format fails", with([](auto& s) { s.outputs[0].stream.mix_format_failure = broken; }),
       "backend error: IAudioClient::GetMixFormat: Unspecified error (0x80004005)"},
      {"no mix format", with([](auto& s) { s.outputs[0].stream.mix_format = std::nullopt; }),
       "backend error: GetMixFormat returned null format"},
      {"integer mix format",
       with([](auto& s) { s.outputs[0].stream.mix_format = SoundFormat{SoundFormat::tag_pcm, 2, 48000, 16, 0, false}; }),
       "backend error: unsupported mix format (not IEEE float): tag=1 bits=16"},
      {"initialise fails", with([](auto& s) { s.outputs[0].stream.initialize_failure = broken; }),
       "backend error: IAudioClient::Initialize: Unspecified error (0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sound->set_devices(c.devices);
    auto client = device_loopback_client(*sound, std::nullopt);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().display_text(), c.error);
  }
  for (const auto& stream : sound->device_streams()) EXPECT_TRUE(stream->released());
}

TEST_F(DeviceLoopbackTest, CapturesInTheDevicesOwnMixFormat) {
  SoundFormat surround = SoundFormat::float32(44100, 6);
  sound->set_devices(outputs({output("Speakers"), output("Surround", surround)}));
  auto client = device_loopback_client(*sound, std::string("Surround"));
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->channels, 6u);
  auto format = sound->device_streams().back()->initialized_format();
  ASSERT_TRUE(format);
  EXPECT_EQ(format->sample_rate, 44100u);
  EXPECT_EQ(format->channels, 6u);
}

TEST_F(DeviceLoopbackTest, SourceFormatComesFromTheDeviceOrFallsBackToStereo48k) {
  auto clock = std::make_shared<host::FakeClock>();
  LoopbackEnvironment environment{sound, clock};
  sound->set_devices(outputs({output("Speakers", SoundFormat::float32(44100, 6))}));
  EXPECT_EQ(system_capture_source(environment, false, std::nullopt)->format(), (AudioFormat{44100, 6}));
  // The format is not checked at construction; an integer device still reports its rate.
  sound->set_devices(outputs({output("Speakers", SoundFormat{SoundFormat::tag_pcm, 1, 22050, 16, 0, false})}));
  EXPECT_EQ(system_capture_source(environment, false, std::nullopt)->format(), (AudioFormat{22050, 1}));
  EXPECT_EQ(sound->threads_entered(), sound->threads_left());

  // A device that cannot be found: stereo 48 kHz, and the start fails in the thread's set-up.
  auto missing = system_capture_source(environment, false, std::string("Nowhere"));
  EXPECT_EQ(missing->format(), (AudioFormat{48000, 2}));
  auto started = missing->start(AudioSink{create_audio_ring(16).producer, 48000, 2});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().display_text(), "device not found");
  EXPECT_TRUE(sound->activations().empty());
}

TEST_F(DeviceLoopbackTest, ADeviceSourceCapturesItsChannelsIntoTheRing) {
  auto clock = std::make_shared<host::FakeClock>();
  sound->set_devices(outputs({output("Quad", SoundFormat::float32(48000, 4))}));
  auto ring = create_audio_ring(64);
  auto source = system_capture_source(LoopbackEnvironment{sound, clock}, false, std::string("Quad"));
  ASSERT_TRUE(source->start(AudioSink{std::move(ring.producer), 48000, 2}).ok());
  auto stream = sound->device_streams().back();
  ASSERT_TRUE(sound_test::eventually([&] { return stream->started(); }));
  stream->deliver(std::vector<float>(12, 0.5f));  // 3 frames of 4 channels
  ASSERT_TRUE(sound_test::eventually([&] { return ring_available(ring.consumer) == 12; }));
  ASSERT_GE(sound_test::advance_until_done(*clock, [&] { source->stop(); }), 0);
  EXPECT_TRUE(stream->released());
}

}  // namespace
