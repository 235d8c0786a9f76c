#pragma once
// AMQP 1.0 peers for the MES delivery's tests, each running Qpid Proton's container on a thread
// of its own: TestBroker, a small peer on loopback that takes what is sent to it (it accepts each
// message, refuses those its test names, or holds them unsettled, as the test sets); and
// TestConsumer, a reader of a real broker's queue.
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/receiver.hpp>
#include <proton/ssl.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/listen_handler.hpp>
#include <proton/listener.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver_options.hpp>
#include <proton/types.hpp>
#include <proton/value.hpp>
#include <proton/work_queue.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class TestBroker : public proton::messaging_handler {
public:
    enum class Answer { Accept, Hold };

    // Listens on 127.0.0.1 at `port` (0: a free one).
    explicit TestBroker(int port = 0) : Container(*this) {
        Wanted = port;
        Thread = std::thread([this] { Container.run(); });
        std::unique_lock<std::mutex> lock(Mutex);
        Changed.wait(lock, [this] { return Port != 0 || Failed; });
    }
    ~TestBroker() {
        Container.stop();
        Thread.join();
    }
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    struct Received {
        std::string Id, Subject, Body;
    };

    int ListeningPort() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Port;
    }
    void SetAnswer(Answer answer) {
        std::lock_guard<std::mutex> lock(Mutex);
        Mode = answer;
    }
    // Messages with this UniqueID are refused (rejected) rather than accepted.
    void Refuse(const std::string& id) {
        std::lock_guard<std::mutex> lock(Mutex);
        Refused.insert(id);
    }
    // Every message that arrived, in order, redeliveries included.
    std::vector<Received> Messages() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Arrived;
    }
    // Every message that arrived and was accepted, in order.
    std::vector<Received> Accepted() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Taken;
    }
    std::size_t Links() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Opened;
    }

private:
    struct Listening : proton::listen_handler {
        TestBroker* Broker = nullptr;
        void on_open(proton::listener& listener) override {
            std::lock_guard<std::mutex> lock(Broker->Mutex);
            Broker->Port = listener.port();
            Broker->Changed.notify_all();
        }
        void on_error(proton::listener&, const std::string&) override {
            std::lock_guard<std::mutex> lock(Broker->Mutex);
            Broker->Failed = true;
            Broker->Changed.notify_all();
        }
    };

    void on_container_start(proton::container& container) override {
        Handler.Broker = this;
        container.listen("127.0.0.1:" + std::to_string(Wanted), Handler);
    }
    void on_connection_open(proton::connection& connection) override {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            ++Opened;
        }
        connection.open();
    }
    void on_receiver_open(proton::receiver& receiver) override {
        receiver.open(proton::receiver_options().auto_accept(false).credit_window(16));
    }
    void on_message(proton::delivery& delivery, proton::message& message) override {
        const proton::value& body = message.body();
        Received received{proton::to_string(message.id()), message.subject(),
                          body.type() == proton::STRING ? proton::get<std::string>(body) : proton::to_string(body)};
        std::lock_guard<std::mutex> lock(Mutex);
        Arrived.push_back(received);
        if (Refused.count(received.Id)) {
            delivery.reject();
        } else if (Mode == Answer::Accept) {
            delivery.accept();
            Taken.push_back(received);
        }
    }
    void on_error(const proton::error_condition&) override {}

    std::mutex Mutex;
    std::condition_variable Changed;
    int Wanted = 0, Port = 0;
    bool Failed = false;
    Answer Mode = Answer::Accept;
    std::set<std::string> Refused;
    std::vector<Received> Arrived, Taken;
    std::size_t Opened = 0;
    Listening Handler;
    proton::container Container;
    std::thread Thread;
};

// Reads a queue of a real broker (scripts/mq-scratch), accepting each message, until it has
// `count` of them or `wait` has passed.
class TestConsumer : public proton::messaging_handler {
public:
    struct Received {
        std::string Id, Body;
    };

    TestConsumer(const std::string& url, const std::string& user, const std::string& password,
                 const std::string& source, std::size_t count, std::chrono::milliseconds wait)
        : Url(url), User(user), Password(password), Source(source), Count(count), Container(*this) {
        // The time limit from a thread of its own: a task scheduled on the container would hold
        // its run() until the task's time even after a stop.
        std::thread limit([this, wait] {
            std::unique_lock<std::mutex> lock(Mutex);
            if (!Ended.wait_for(lock, wait, [this] { return Finished; })) Container.stop();
        });
        Container.run();
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Finished = true;
        }
        Ended.notify_all();
        limit.join();
    }

    std::vector<Received> Messages;
    std::string Problem;

private:
    void on_container_start(proton::container& container) override {
        proton::connection_options options;
        options.user(User).password(Password).sasl_allowed_mechs("PLAIN").sasl_allow_insecure_mechs(true);
        container.connect(Url, options);
    }
    void on_connection_open(proton::connection& connection) override {
        connection.open_receiver(Source, proton::receiver_options().credit_window(100));
        if (Count == 0) Stop();
    }
    void on_message(proton::delivery&, proton::message& message) override {
        const proton::value& body = message.body();
        Messages.push_back({proton::to_string(message.id()), body.type() == proton::STRING
                                                                 ? proton::get<std::string>(body)
                                                                 : proton::to_string(body)});
        if (Messages.size() >= Count) Stop();
    }
    void on_error(const proton::error_condition& error) override {
        Problem = error.what();
        Stop();
    }
    void Stop() {
        if (Stopped) return;
        Stopped = true;
        Container.stop();
    }

    std::string Url, User, Password, Source;
    std::size_t Count;
    bool Stopped = false;
    std::mutex Mutex;
    std::condition_variable Ended;
    bool Finished = false;
    proton::container Container;
};
