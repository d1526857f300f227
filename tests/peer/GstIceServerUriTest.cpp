// The ICE servers a viewer's offer names, as webrtcbin is given them: a TURN server without its
// credentials, or with them unescaped, is a relay path that never comes up.
#include <gtest/gtest.h>

#include <string>

#include "velmorand/gst/GstIceServerUri.h"

namespace velmorand::testing {
namespace {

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
}  // namespace velmorand::testing
