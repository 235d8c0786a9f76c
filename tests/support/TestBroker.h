#pragma once
// A small AMQP 1.0 peer on loopback that takes what is sent to it, for the delivery's tests: it
// accepts each message, refuses those its test names, or holds them unsettled, as the test
// sets. It runs Qpid Proton's container on a thread of its own.
#include <proton/connection.hpp>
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
