// The registry as the system calls it: keys opened from predefined roots,
// typed values, key creation and deletion, and change notification.
//
// State is a file tree under the system root, <root>/Registry/<hive>/...:
// every key is a folder, its values are files in the key's ".values" folder
// (4-byte little-endian type, then the data; "@" is the default value). Names
// are compared without regard to ASCII case and stored percent-encoded where
// a character could not stand in a file name. HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes. Each value write replaces its file
// atomically, so other processes see the old or the new value.
#pragma once

#include "kiv/platform/Types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u));

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// RegGetValueW type restrictions.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;

// Access rights are accepted and not enforced.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;

inline constexpr LSTATUS ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr LSTATUS ERROR_BADKEY = 1010;
inline constexpr LSTATUS ERROR_KEY_DELETED = 1018;
inline constexpr LSTATUS ERROR_UNSUPPORTED_TYPE = 1630;

// [thread-safe] *result holds a handle the caller closes with RegCloseKey.
LSTATUS RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD options, REGSAM access, PHKEY result) noexcept;
// [thread-safe] Creates the missing keys of the path. disposition may be null.
LSTATUS RegCreateKeyExW(HKEY key, const WCHAR* subKey, DWORD reserved, WCHAR* keyClass, DWORD options,
                        REGSAM access, void* security, PHKEY result, DWORD* disposition) noexcept;
// [thread-safe] Also wakes a RegNotifyChangeKeyValue waiting on the handle.
LSTATUS RegCloseKey(HKEY key) noexcept;

// [thread-safe] data may be null to ask for the size; *size is in bytes.
// ERROR_MORE_DATA (with the size needed) when the buffer is too small.
LSTATUS RegQueryValueExW(HKEY key, const WCHAR* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* size) noexcept;
// [thread-safe] As RegQueryValueExW on an optional sub key, restricted by the
// RRF_RT_* flags (ERROR_UNSUPPORTED_TYPE for another type); strings come back
// terminated.
LSTATUS RegGetValueW(HKEY key, const WCHAR* subKey, const WCHAR* valueName, DWORD flags, DWORD* type, void* data,
                     DWORD* size) noexcept;
// [thread-safe]
LSTATUS RegSetValueExW(HKEY key, const WCHAR* valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size) noexcept;
LSTATUS RegDeleteValueW(HKEY key, const WCHAR* valueName) noexcept;
// Deletes a key that has no sub keys.
LSTATUS RegDeleteKeyW(HKEY key, const WCHAR* subKey) noexcept;
// Deletes the sub key with everything under it; with a null sub key, deletes
// the values and sub keys of the key itself.
LSTATUS RegDeleteTreeW(HKEY key, const WCHAR* subKey) noexcept;
// Sub key names in ascending order of their stored names; *nameLength in
// characters without the terminator. ERROR_NO_MORE_ITEMS past the end.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* nameLength, DWORD* reserved, WCHAR* keyClass,
                      DWORD* classLength, void* lastWriteTime) noexcept;

// [any thread] Synchronous: waits until a key or value under the key changes
// (sub keys too when watchSubtree), or until the handle is closed from another
// thread. Asynchronous: returns at once and signals `event` (a handle of
// CreateEventW) once, at the first such change or when the handle is closed;
// register again for the next change. ERROR_KEY_DELETED (synchronous) when
// the key itself goes; the asynchronous form signals then.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event,
                                BOOL asynchronous) noexcept;
