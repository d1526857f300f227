#include "velmorand/gst/GstIceServerUri.h"
#include "velmorand/peer/SdpOffer.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace velmorand {
namespace {

// A receive-only offer as Chromium makes it, trimmed to the lines that matter: its first H.264
// format with packetization-mode 1 is plain baseline, which the device's encoder does not promise.
std::string browserOffer(const std::string& video) {
    return "v=0\r\n"
           "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=group:BUNDLE 0\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 104 106 108 112\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=mid:0\r\n" +
           video +
           "a=rtpmap:96 VP8/90000\r\n"
           "a=rtpmap:97 rtx/90000\r\n"
           "a=fmtp:97 apt=96\r\n"
           "a=rtpmap:102 H264/90000\r\n"
           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
           "a=rtpmap:104 H264/90000\r\n"
           "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
           "a=rtpmap:106 H264/90000\r\n"
           "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
           "a=rtpmap:108 h264/90000\r\n"
           "a=fmtp:108 packetization-mode=1; profile-level-id=4d801f\r\n"
           "a=rtpmap:112 H264/90000\r\n"
           "a=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f\r\n";
}

std::string videoWith(const std::string& formats, const std::string& attributes) {
    return "v=0\nm=video 9 UDP/TLS/RTP/SAVPF " + formats + "\n" + attributes;
}

TEST(SdpOfferTest, PicksTheFirstConstrainedBaselineFormatWithPacketizationModeOne) {
    const std::string h264 = "a=rtpmap:100 H264/90000\n";
    const std::pair<std::string, std::variant<SdpOffer, std::string>> cases[] = {
        {browserOffer("a=recvonly\r\n"), SdpOffer{106, "0", 0}},
        {browserOffer("a=sendrecv\r\n"), SdpOffer{106, "0", 0}},
        // Main profile with constraint_set1 is constrained baseline too; so is the offer's order.
        {videoWith("108 106",
                   "a=rtpmap:108 H264/90000\na=fmtp:108 packetization-mode=1;"
                   "profile-level-id=4d801f\na=rtpmap:106 H264/90000\n"
                   "a=fmtp:106 packetization-mode=1;profile-level-id=42e01f\n"),
         SdpOffer{108, "", 0}},
        // A name too long to echo in every candidate is left out.
        {"v=0\nm=video 9 RTP/SAVPF 100\na=mid:" + std::string(33, 'm') + "\n" + h264 +
             "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f\n",
         SdpOffer{100, "", 0}},
        // Audio first: the video section is the second line.
        {"v=0\nm=audio 9 RTP/SAVPF 111\na=mid:a\nm=video 9 RTP/SAVPF 100\na=mid:v\n" + h264 +
             "a=fmtp:100 packetization-mode=1;profile-level-id=42c01f\n",
         SdpOffer{100, "v", 1}},
        {videoWith("100", h264 + "a=fmtp:100 packetization-mode=0;profile-level-id=42e01f\n"),
         std::string("the offer has no constrained-baseline H.264 with packetization-mode 1")},
        {videoWith("100", h264 + "a=fmtp:100 packetization-mode=1;profile-level-id=640032\n"),
         std::string("the offer has no constrained-baseline H.264 with packetization-mode 1")},
        // Reserved bits set, a level that is not hex, a short profile, none at all (which means
        // plain baseline).
        {videoWith("100", h264 + "a=fmtp:100 packetization-mode=1;profile-level-id=42e11f\n"),
         std::string("the offer has no constrained-baseline H.264 with packetization-mode 1")},
        {videoWith("100", h264 + "a=fmtp:100 packetization-mode=1;profile-level-id=42e01z\n"),
         std::string("the offer has no constrained-baseline H.264 with packetization-mode 1")},
        {videoWith("100", h264 + "a=fmtp:100 packetization-mode=1;profile-level-id=42e0\n"),
         std::string("the offer has no constrained-baseline H.264 with packetization-mode 1")},
        {videoWith("100", h264 + "a=fmtp:100 packetization-mode=1\n"),
         std::string("the offer has no constrained-baseline H.264 with packetization-mode 1")},
        // A format the section does not list, and an H.264 clock that is not video's.
        {videoWith("96", h264 + "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f\n"),
         std::string("the offer has no H.264")},
        {videoWith("100",
                   "a=rtpmap:100 H264/48000\n"
                   "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f\n"),
         std::string("the offer has no H.264")},
        {videoWith("96", "a=rtpmap:96 VP8/90000\n"), std::string("the offer has no H.264")},
        {"v=0\nm=audio 9 RTP/SAVPF 111\na=rtpmap:111 opus/48000/2\n",
         std::string("the offer asks for no video")},
        {browserOffer("a=sendonly\r\n"), std::string("the offer asks for no video")},
        {"v=0\nm=video 0 RTP/SAVPF 100\n" + h264 +
             "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f\n",
         std::string("the offer asks for no video")},
        {"garbage", std::string("the offer is not a session description")},
        {"", std::string("the offer is not a session description")},
        {"v=0\nm=video\n", std::string("the offer has a malformed media line")},
        {browserOffer("a=recvonly\r\n") + std::string(SdpOffer::kMaxBytes, 'x'),
         std::string("the offer is larger than 64 KiB")},
    };
    for (const auto& [sdp, expected] : cases) {
        EXPECT_EQ(SdpOffer::read(sdp), expected) << sdp.substr(0, 200);
    }
}

// The ICE servers a viewer's offer names, as webrtcbin is given them: a TURN server without its
// credentials, or with them unescaped, is a relay path that never comes up.
TEST(GstIceServerUriTest, BrowserUrlsBecomeWebrtcbinUris) {
    const IceServer plain{{}, "user", "secret"};
    // Time-limited TURN credentials carry colons; generated ones, any base64 character.
    const IceServer awkward{{}, "1700000000:viewer@example", "a/b+c="};
    const struct {
        std::string url;
        IceServer server;
        std::string expected;
    } cases[] = {
        {"stun:stun.example:3478", plain, "stun://stun.example:3478"},
        {"stun://stun.example:3478", plain, "stun://stun.example:3478"},
        {"turn:turn.example:3478?transport=udp", plain,
         "turn://user:secret@turn.example:3478?transport=udp"},
        {"turns:turn.example:5349?transport=tcp", plain,
         "turns://user:secret@turn.example:5349?transport=tcp"},
        {"turn:turn.example", awkward,
         "turn://1700000000%3Aviewer%40example:a%2Fb%2Bc%3D@turn.example"},
        {"turn:turn.example", IceServer{}, "turn://:@turn.example"},
    };
    for (const auto& [url, server, expected] : cases) {
        EXPECT_EQ(gstIceServerUri(url, server), expected) << url;
    }
}

}  // namespace
}  // namespace velmorand
