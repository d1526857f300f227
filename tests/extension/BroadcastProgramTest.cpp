// velmorand-broadcast as the application starts it, against the sandbox's relay over loopback: what
// the browser run does not reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpSocket>
#include <QWebSocket>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "../cli/CommandRunner.h"
#include "DesktopConfig.h"
#include "FakeNotifications.h"
#include "QtTestSupport.h"
#include "SpawnedServer.h"
#include "TempDir.h"
#include "velmorand/sandbox/Sandbox.h"
#include "velmorand/ui/BroadcastExtension.h"

namespace velmorand {
namespace {

using namespace std::chrono_literals;

using ::testing::HasSubstr;
using testing::pumpUntil;

class BroadcastProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_ = std::make_unique<sandbox::Sandbox>(sandbox::SandboxOptions{});
        std::string error;
        ASSERT_TRUE(sandbox_->start(&error)) << error;
    }

    // Nothing a test started outlives it.
    void TearDown() override {
        for (auto& process : processes_) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    std::string extensionLog() const { return desktop_.extensionLog(); }

    bool logHas(const std::string& text) const {
        return extensionLog().find(text) != std::string::npos;
    }

    // A real handshake with the sandbox, stored as the pairing flow stores it over the desktop
    // stores the program reads, then `adjust`ed.
    void pair(const std::function<void(SharedConfig::Values&)>& adjust = {}) {
        QNetworkAccessManager network;
        QNetworkRequest request(
            QUrl(QString::fromStdString(sandbox_->baseUrl() + "/api/agent-handshake")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const auto body =
            nlohmann::json{{"accessKey", sandbox::SandboxOptions::kDemoKey}, {"webrtc", false}};
        std::unique_ptr<QNetworkReply> reply(
            network.post(request, QByteArray::fromStdString(body.dump())));
        ASSERT_TRUE(pumpUntil([&reply] { return reply->isFinished(); }));
        const auto answer = nlohmann::json::parse(reply->readAll().toStdString());
        token_ = answer.at("deviceToken").get<std::string>();
        auto& config = desktop_.config;
        config.save(std::string(sandbox::SandboxOptions::kDemoKey), sandbox_->baseUrl(),
                    {token_, answer.at("relayWsUrl"), answer.at("deviceId"),
                     answer.at("deviceName"), false});
        if (adjust) {
            auto values = config.load();
            adjust(values);
            config.persist(values);
        }
    }

    // Started as the application starts it: by the path its lookup finds, with the data root, on
    // a desktop without X11.
    // `sessionBus`: where its indicator finds the notification server; none by default.
    QProcess& start(const QString& sessionBus = "unix:path=/nonexistent") {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.remove("DISPLAY");
        environment.insert("WAYLAND_DISPLAY", "wayland-0");
        // Its indicator draws nowhere, and there is no status area: its notifications carry Stop.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", sessionBus);
        return spawn(QString::fromStdString(
                         BroadcastExtension::executable(desktop_.bundle).value_or("").string()),
                     {"--data-dir", QString::fromStdString(data_.path()), "--min-delay", "0.05",
                      "--max-delay", "0.2", "--jitter", "0.01"},
                     environment);
    }

    // A process that the test's end stops if it is still running.
    QProcess& spawn(
        const QString& program, const QStringList& arguments,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        auto& process = *processes_.emplace_back(std::make_unique<QProcess>());
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForStarted(5000)) << program.toStdString();
        return process;
    }

    // Exit status once it has ended by itself; -1 when it is still running or crashed.
    int finished(QProcess& process) {
        const bool ended = pumpUntil([&] { return process.state() == QProcess::NotRunning; });
        return ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // The command line on the same stores, with a service that answers nothing.
    testing::CommandResult cli(std::vector<std::string> arguments) const {
        return testing::runVelmorand(data_.path(), std::move(arguments), "http://127.0.0.1:1");
    }

    nlohmann::json broadcastStatus() const {
        const auto status = cli({"status", "--json"});
        return nlohmann::json::parse(status.out, nullptr, false)
            .value("broadcast", nlohmann::json());
    }

    void connected() {
        ASSERT_TRUE(pumpUntil([this] { return sandbox_->deviceConnected(); })) << extensionLog();
        EXPECT_EQ(sandbox_->lastDeviceToken(), token_);
    }

    testing::TempDir data_;
    testing::DesktopConfig desktop_{data_.path(), VELMORAND_DEV_BUNDLE};
    std::unique_ptr<sandbox::Sandbox> sandbox_;
    std::vector<std::unique_ptr<QProcess>> processes_;
    std::string token_;
};

TEST_F(BroadcastProgramTest, ASecondStartIsRefusedWithTheFirstOnesPidAndNoSecretIsLogged) {
    pair();
    auto& first = start();
    connected();
    auto& second = start();
    EXPECT_EQ(finished(second), 1);
    const std::string refusal = "a broadcast is already running (pid " +
                                std::to_string(first.processId()) +
                                ") — stop it with `velmorand broadcast --stop`";
    EXPECT_NE(second.readAllStandardError().toStdString().find(refusal), std::string::npos);
    EXPECT_TRUE(logHas(refusal)) << extensionLog();
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(sandbox_->deviceConnections(), 1u);

    // A Wayland session without a desktop to reach: one line says what each way lacked, and the
    // link stays up.
    ASSERT_TRUE(sandbox_->sendToDevice(R"({"type":"need_stream","prefer":"jpeg"})"));
    EXPECT_TRUE(pumpUntil([this] { return logHas("stream: no desktop backend fits (GNOME: "); }))
        << extensionLog();
    EXPECT_TRUE(logHas("; the desktop portal: ")) << extensionLog();
    EXPECT_TRUE(logHas(") — no picture; the relay link stays up")) << extensionLog();
    EXPECT_TRUE(logHas("relay: " + sandbox_->relayWsUrl() + "/device (from pairing)"));
    const auto log = extensionLog();
    EXPECT_EQ(log.find(token_), std::string::npos);
    EXPECT_EQ(log.find(sandbox::SandboxOptions::kDemoKey), std::string::npos);
}

// Mid-session, and then at the upgrade with a token the relay never issued: each ends the
// broadcast with status 1 and no attempt to come back.
TEST_F(BroadcastProgramTest, ARejectedTokenEndsTheBroadcast) {
    pair();
    auto& process = start();
    connected();
    ASSERT_TRUE(sandbox_->closeDevice(4401, "unauthorized"));
    EXPECT_EQ(finished(process), 1);
    EXPECT_EQ(sandbox_->deviceConnections(), 1u);  // it did not come back with the refused token

    const std::string issued = token_;
    pair([](SharedConfig::Values& values) { values.deviceToken = "forged-token-0000"; });
    EXPECT_EQ(finished(start()), 1);  // and the first one's lock went with it
    EXPECT_EQ(sandbox_->lastDeviceToken(), "forged-token-0000");
    const auto log = extensionLog();
    const std::string rejected = "relay rejected the device token — re-pair this device";
    EXPECT_NE(log.find(rejected, log.find(rejected) + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("already running"), std::string::npos);
    for (const auto& token : {issued, token_, std::string("forged-token-0000")}) {
        EXPECT_EQ(log.find(token), std::string::npos) << token;
    }
}

// A frame rate no integer can hold stops the broadcast on purpose; it comes back by itself, and a
// stop asked for is not undone.
TEST_F(BroadcastProgramTest, TheDeliberateStopIsSurvivedAndAStopAskedForIsNot) {
    pair();
    auto& process = start();
    connected();
    ASSERT_TRUE(sandbox_->sendToDevice(R"({"type":"encode_settings","fps":1e300})"));
    ASSERT_TRUE(pumpUntil([this] { return sandbox_->deviceConnections() == 2; }, 10s))
        << extensionLog();
    EXPECT_TRUE(logHas("the broadcast died of signal 6 (Aborted) after ")) << extensionLog();
    EXPECT_TRUE(logHas(" — starting it again in 1 s")) << extensionLog();
    EXPECT_EQ(process.state(), QProcess::Running);

    process.terminate();
    EXPECT_EQ(finished(process), 0);
    EXPECT_TRUE(logHas("stopped (SIGTERM)")) << extensionLog();
    EXPECT_TRUE(pumpUntil([this] { return !sandbox_->deviceConnected(); }));
}

// The broadcast runs in a child of the program; killed, the program takes it along: nothing
// streams or takes commands where nobody can stop it.
TEST_F(BroadcastProgramTest, AKilledProgramTakesItsBroadcastAlong) {
    pair();
    auto& process = start();
    connected();
    process.kill();
    EXPECT_TRUE(pumpUntil([this] { return !sandbox_->deviceConnected(); }, 10s));
    EXPECT_TRUE(pumpUntil([this] { return logHas("stopped (SIGTERM)"); })) << extensionLog();
}

// `status` shows what the broadcast says of itself as viewers come and go through the relay, and
// `broadcast --stop`, from another process, ends it.
TEST_F(BroadcastProgramTest, StatusFollowsTheViewersAndAnotherProcessStopsTheBroadcast) {
    pair();
    auto& process = start();
    connected();
    const auto seen = [this](const std::string& phase, int viewers) {
        return pumpUntil([&] {
            const auto state = broadcastStatus();
            return state.value("phase", "") == phase && state.value("viewers", -1) == viewers;
        });
    };
    ASSERT_TRUE(seen("live", 0)) << broadcastStatus().dump();
    const auto pid = std::to_string(process.processId());
    EXPECT_EQ(broadcastStatus().value("pid", 0), process.processId());

    QWebSocket first;
    QWebSocket second;
    const QUrl viewers(QString::fromStdString(sandbox_->relayWsUrl() +
                                              "/viewer?token=" + sandbox_->viewerToken()));
    first.open(viewers);
    EXPECT_TRUE(seen("live", 1)) << broadcastStatus().dump();  // it asked for the stream
    second.open(viewers);
    ASSERT_TRUE(pumpUntil([&] {
        return first.state() == QAbstractSocket::ConnectedState &&
               second.state() == QAbstractSocket::ConnectedState;
    }));
    second.sendTextMessage(R"({"type":"latency_ping","t":1,"viewerId":"second"})");
    EXPECT_TRUE(seen("live", 1)) << broadcastStatus().dump();  // one may be either of them
    first.sendTextMessage(R"({"type":"latency_ping","t":1,"viewerId":"first"})");
    EXPECT_TRUE(seen("live", 2)) << broadcastStatus().dump();
    first.close();
    second.close();
    EXPECT_TRUE(seen("paused", 2)) << broadcastStatus().dump();  // heard from lately
    EXPECT_THAT(cli({"status"}).out,
                HasSubstr("Broadcast: Paused — no viewer wants the stream (pid " + pid + ")\n"));

    const auto stop = cli({"broadcast", "--stop"});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_EQ(stop.out, "Stopped the broadcast (pid " + pid + ").\n");
    EXPECT_EQ(finished(process), 0);
    EXPECT_TRUE(logHas("stopped (SIGTERM)")) << extensionLog();
    EXPECT_EQ(broadcastStatus(), (nlohmann::json{{"running", false},
                                                 {"endedWithoutStopping", false},
                                                 {"summary", "Not running"}}));
    EXPECT_THAT(cli({"status"}).out, HasSubstr("Broadcast: Not running\n"));
    EXPECT_EQ(cli({"broadcast", "--stop"}).out, "No broadcast is running.\n");
}

// Killed outright, the broadcast cannot say it stopped: what it said last is not taken for a
// broadcast that runs.
TEST_F(BroadcastProgramTest, AKilledBroadcastIsNotReportedAsRunning) {
    pair();
    auto& process = start();
    connected();
    ASSERT_TRUE(pumpUntil([this] { return broadcastStatus().value("phase", "") == "live"; }));
    process.kill();
    EXPECT_TRUE(pumpUntil([this] { return !broadcastStatus().value("running", true); }));
    EXPECT_EQ(broadcastStatus().value("endedWithoutStopping", false), true);
    EXPECT_THAT(
        cli({"status"}).out,
        HasSubstr("Broadcast: Not running — it ended without stopping; see `velmorand log`\n"));
}

// On a desktop without a status area, a notification says the screen is being broadcast and
// carries the Stop; choosing it ends the broadcast. Another notification's Stop does not.
TEST_F(BroadcastProgramTest, ItsNotificationAnnouncesTheBroadcastAndStopsIt) {
    // A session bus of the test's own, so that nothing reaches the desktop the tests run on.
    const testing::SpawnedServer bus(
        {"dbus-daemon", "--session", "--nofork", "--print-address={fd}"});
    ASSERT_FALSE(bus.announced().empty()) << "dbus-daemon did not start";
    testing::FakeNotifications server(bus.announced());
    ASSERT_TRUE(server.serve());
    pair();
    auto& process = start(QString::fromStdString(bus.announced()));
    connected();
    ASSERT_TRUE(pumpUntil([&] { return !server.notices().empty(); }, 15s));
    const auto notice = server.notices().front();
    EXPECT_EQ(notice.summary.toStdString(), "Your screen is being broadcast");
    EXPECT_EQ(notice.body.toStdString(),
              "Viewers on the Velmorand dashboard can see this screen and operate it.");
    EXPECT_EQ(notice.actions, (QStringList{"stop", "Stop Broadcast"}));
    EXPECT_EQ(notice.timeout, 0);  // it stays until answered

    server.choose(notice.id + 1, "stop");
    server.choose(notice.id, "default");
    EXPECT_FALSE(pumpUntil([&] { return process.state() == QProcess::NotRunning; }, 1500ms));
    server.choose(notice.id, "stop");
    EXPECT_EQ(finished(process), 0);
    EXPECT_TRUE(logHas("stopped (SIGTERM)")) << extensionLog();
    EXPECT_EQ(server.notices().size(), 1u);
    // Gone with the broadcast: no notification tells of it or offers a Stop that does nothing.
    EXPECT_TRUE(pumpUntil([&] { return server.closed() == std::vector<uint>{notice.id}; }, 5s));
}

// An id in the lock file is believed only of a process that holds the lock: a stale or planted
// one never has an unrelated process signalled.
TEST_F(BroadcastProgramTest, StopSignalsOnlyTheProcessThatHoldsTheLock) {
    const auto container = data_.path() / "Group Containers" / "group.co.velmorand.connect";
    std::filesystem::create_directories(container);
    const auto& bystander = spawn("sleep", {"30"});
    spawn("flock",
          {"-n", QString::fromStdString((container / "broadcast.lock").string()), "sleep", "30"});
    ASSERT_FALSE(HasFailure()) << "a helper process did not start";
    ASSERT_TRUE(pumpUntil([&] { return broadcastStatus().value("running", false); }));
    std::ofstream(container / "broadcast.lock") << bystander.processId() << "\n";

    const auto stop = cli({"broadcast", "--stop"});
    EXPECT_EQ(stop.exitCode, 1);
    EXPECT_EQ(stop.err,
              "velmorand: the broadcast cannot be asked to stop: the process that holds its lock "
              "is not one of yours on this machine, or has not recorded its id\n");
    EXPECT_EQ(bystander.state(), QProcess::Running);
}

TEST_F(BroadcastProgramTest, RelaysThatWouldExposeTheTokenAreRefused) {
    const std::pair<std::string, std::string> rows[] = {
        {"ws://relay.example.org/r",
         "relay: refused ws://relay.example.org/r — ws:// would send the device token and "
         "every command unencrypted; it is allowed only to this computer (localhost) — use a "
         "wss:// relay URL"},
        {"wss://me:secret@relay.example.org",
         "relay: refused wss://relay.example.org — a relay URL may not carry a user name "
         "or password"},
    };
    for (const auto& [url, line] : rows) {
        pair([relay = url](SharedConfig::Values& values) { values.relayOverride = relay; });
        EXPECT_EQ(finished(start()), 1) << url;
        EXPECT_TRUE(logHas(line)) << extensionLog();
    }
    EXPECT_FALSE(logHas("secret"));
    EXPECT_EQ(sandbox_->deviceConnections(), 0u);
}

// A page of any origin could otherwise operate the desktop through the developer's own browser.
TEST_F(BroadcastProgramTest, ViewersNeedTheTokenAndComeFromNoPageOrTheSandboxsOwn) {
    const QString own = QString::fromStdString(sandbox_->baseUrl());
    const QString token = QString::fromStdString(sandbox_->viewerToken());
    // The query, the page's origin, and the code the relay closes with (0: it stays open).
    const std::tuple<QString, QString, int> rows[] = {
        {"", "", 4401},
        {"?token=wrong", "", 4401},
        {"?token=" + token, "https://evil.example", 4403},
        {"?token=" + token, "http://localhost.evil.example:" + own.section(':', -1), 4403},
        {"?token=" + token, "", 0},
        {"?token=" + token, own, 0},
    };
    for (const auto& [query, origin, closeCode] : rows) {
        QWebSocket viewer(origin);
        int closed = 0;
        QObject::connect(&viewer, &QWebSocket::disconnected,
                         [&] { closed = static_cast<int>(viewer.closeCode()); });
        viewer.open(QUrl(QString::fromStdString(sandbox_->relayWsUrl()) + "/viewer" + query));
        SCOPED_TRACE(query.toStdString() + " " + origin.toStdString());
        EXPECT_TRUE(pumpUntil([&] { return closed != 0 || sandbox_->viewerCount() == 1; }));
        EXPECT_EQ(closed, closeCode);
        viewer.abort();
        pumpUntil([&] { return sandbox_->viewerCount() == 0; });
    }
}

// A page of another name that resolves here (DNS rebinding) reads neither the viewer token nor
// the last access key, and drives nothing.
TEST_F(BroadcastProgramTest, TheSandboxAnswersItsPageAndAdminOnlyByItsOwnName) {
    const QUrl own(QString::fromStdString(sandbox_->baseUrl()));
    const QByteArray port = QByteArray::number(own.port());
    const auto statusOf = [&](const QByteArray& method, const QByteArray& path,
                              const QByteArray& host) {
        QTcpSocket socket;
        socket.connectToHost(own.host(), static_cast<quint16>(own.port()));
        socket.write(method + " " + path + " HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
        pumpUntil([&] { return answer.contains("\r\n"); });
        return answer.mid(9, 3).toInt();  // "HTTP/1.1 403 ..."
    };
    const QByteArray foreign = "rebound.example:" + port;
    const std::pair<QByteArray, QByteArray> rows[] = {{"GET", "/"},
                                                      {"GET", "/admin/last-handshake"},
                                                      {"GET", "/admin/relay"},
                                                      {"POST", "/admin/relay/close-device"},
                                                      {"POST", "/admin/wda-mode"}};
    for (const auto& [method, path] : rows) {
        EXPECT_EQ(statusOf(method, path, foreign), 403) << path.toStdString();
        EXPECT_NE(statusOf(method, path, "127.0.0.1:" + port), 403) << path.toStdString();
    }
}

}  // namespace
}  // namespace velmorand
