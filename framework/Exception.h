#pragma once
// The application's exception hierarchy. Every error the operator is meant to
// read is an Exception carrying its message; the application object shows it
// in the error box when no handler catches it.

#include <QString>
#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(QString message) : Message(std::move(message)), Utf8(Message.toStdString()) {}
    const char* what() const noexcept override { return Utf8.c_str(); }

    QString Message;

private:
    std::string Utf8;
};

// The message of what `error` holds: an Exception's, or a standard
// exception's what(); empty for anything else, or no exception at all.
inline QString ExceptionText(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return e.Message;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return {};
    }
}

// A text that is not a number under the numeric-text rule.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A key refused by a list editor because another row already has it.
class EDuplicateKey : public Exception {
public:
    using Exception::Exception;
};

// A settings file that cannot be written.
class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

// A serial port that cannot be opened or closed.
class ESerialError : public Exception {
public:
    using Exception::Exception;
};
