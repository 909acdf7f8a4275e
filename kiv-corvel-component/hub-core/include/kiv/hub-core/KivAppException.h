// The hub's own failures. Both inheritances are virtual, so each object holds
// one std::exception part and one KivAppException part, and a handler for
// either base catches every class of the family. The classes of the family
// take KivAppException's constructor.
#pragma once

#include <exception>
#include <string>

class KivAppException : public virtual std::exception {
public:
    explicit KivAppException(const std::string& message) : m_message(message) {}
    KivAppException(const KivAppException& other) = default;
    ~KivAppException() override = default;

    // The message, zero-terminated; valid while the exception object lives.
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// The hub or a device is in a state that does not allow the operation.
class KivIllegalStateException : public virtual KivAppException {
public:
    using KivAppException::KivAppException;
};

// Bad input data (the settings file and its replay).
class KivInvalidArgumentException : public virtual KivAppException {
public:
    using KivAppException::KivAppException;
};

// A failure of an endpoint property store.
class KivPersistentStorageException : public virtual KivAppException {
public:
    using KivAppException::KivAppException;
};

// An empty pointer where the endpoint store code needs an object.
class KivNullPointerException : public virtual KivAppException {
public:
    using KivAppException::KivAppException;
};
