#pragma once
// Lines over a Unix domain socket: a server that several clients talk to at
// once, one line each way at a time, and the client's side of one exchange.
// Qt Core only: the server's sockets are non-blocking POSIX sockets watched by
// QSocketNotifiers on the thread that made it.
//
// The socket file is the owner's alone (mode 0600): it is bound inside a
// folder of mode 0700 made beside it, given its mode there and only then
// linked to its name, so no other user can reach it at any moment. The
// folder is found as a file the program writes is (WritePlace.h): a symbolic
// link on the way that another user could have placed is refused, and so is
// a link at the path itself. The fresh folder's path must fit a socket
// address: the path's folder may have at most 82 bytes (107, less
// "/.varnel-control-XXXXXX/s"). An existing file at the path is refused
// unless it is a socket nobody accepts on (left by a process that has
// ended), which is replaced; the look never waits, and a socket whose
// listener has a full backlog is someone's. At the end the file is removed,
// if it is still the one made.
//
// At most MaxClients are connected at once, so that the descriptors never
// run out. Each client is bounded both ways, so that none can hold up the
// thread or the others:
// - a line longer than MaxLineBytes ends the connection, after a last line
//   that says why (if the client takes it at once);
// - answers wait for a client that does not read in a queue of at most
//   MaxPendingBytes; an answer that would pass it ends the connection.
// A line ends with LF (a CR before it is dropped); a line of blanks only is
// skipped. When a client closes, what it sent after its last line end is its
// last line.
//
// Lines are handed on in slices: at most SliceMs of them (or SliceLines) in
// one turn of the event loop, the clients in turn one line each, and the
// next slice is queued behind the events that came meanwhile, so that a
// flood of lines never holds up the thread's other work (a serial port
// served on it) for longer than a slice. A client whose lines wait is not
// read until they are handed on: what is held of each stays bounded.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>

class QSocketNotifier;

class TLineSocketServer : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype MaxLineBytes = 64 * 1024;
    static constexpr qsizetype MaxPendingBytes = 1024 * 1024;
    // Clients connected at once; one more is told so and closed.
    static constexpr int MaxClients = 64;

    // The time of the lines handed on in one slice: a line that starts
    // before it has passed is handed on whole.
    static constexpr int SliceMs = 1;

    explicit TLineSocketServer(QObject* parent = nullptr);
    ~TLineSocketServer() override;

    // Makes the socket at path and listens on it; the reason when it cannot,
    // empty when it listens.
    QString Listen(const QString& path);
    // Ends every connection and removes the socket file.
    void Close();
    const QString& Path() const { return SocketPath; }

    // Queues a line (a newline is added) for a client; false when the client
    // is gone or takes no more answers (it closed), or was dropped now
    // because its queue would pass the bound.
    bool Send(uint64_t client, const QByteArray& line);
    int ClientCount() const { return int(Clients.size()); }

    // The most lines handed on in one slice, besides SliceMs (by default no
    // more than the time allows).
    void SetSliceLines(int lines) { SliceLines = lines; }
    // While held, no line is handed on: the owner has work that comes before
    // the lines waiting (answers already due). Released, the lines go on.
    void HoldLines(bool hold);

    // A whole line of a client, without its line end. Clients are numbered
    // from 1 and a number is never given twice.
    std::function<void(uint64_t client, const QByteArray& line)> OnLine;
    // A client went away or was dropped (Close too calls it; the destructor
    // does not).
    std::function<void(uint64_t client)> OnClosed;

private:
    struct Client;
    void Accept();
    void Receive(uint64_t id);
    // After a client's lines so far: it waits in turn for the next, is read
    // again, or ends (it closed, or sent a line too long).
    void Advance(uint64_t id);
    // A line too long: the client is told why, and dropped.
    void EndTooLong(uint64_t id);
    void QueueSlice();
    void HandSlice();
    void Flush(uint64_t id);
    void Drop(uint64_t id);

    QString SocketPath;
    int Listener = -1;
    dev_t SocketDevice = 0;  // the socket file made, to remove no other
    ino_t SocketInode = 0;
    std::unique_ptr<QSocketNotifier> Accepting;
    std::map<uint64_t, std::unique_ptr<Client>> Clients;
    uint64_t LastClient = 0;
    std::deque<uint64_t> Turns;  // the clients with a whole line waiting, in turn
    bool SliceQueued = false;
    bool Held = false;
    int SliceLines = std::numeric_limits<int>::max();
};

// One line to the server at path and the one line that answers it.
struct LineExchange {
    enum class Outcome {
        Answered,      // Answer holds the line, without its line end
        NotListening,  // no socket at the path, or nobody accepts on it
        NoAnswer,      // a program listens, but its answer did not come in time (stopped, hung)
        Failed,        // connected, but the exchange broke off: Reason says how
    };
    Outcome Result = Outcome::Failed;
    QByteArray Answer;
    QString Reason;
};
// Blocks until the answer has come or the server has closed, for a bounded
// time: a path where nobody listens yet is tried again for connectWaitMs;
// from the moment a program is found listening, its answer is waited for
// answerWaitMs (a listener whose backlog is full, which takes no connection,
// counts as one that does not answer).
LineExchange ExchangeLine(const QString& path, const QByteArray& line, int connectWaitMs = 0, int answerWaitMs = 10000);
