// libpwprotect from Go, through cgo: a context, protect and unprotect of
// bytes and the text conveniences, refusals as *Error.
//
// Go's collector copies and moves what it owns: the []byte and string these
// functions return are Go's memory, which the library cannot wipe. Clear a
// []byte yourself once done (Wipe), and keep secrets out of strings.
package main

/*
#cgo pkg-config: pwprotect
#include <stdlib.h>
#include <string.h>
#include <pwprotect/pwprotect.h>
*/
import "C"

import "unsafe"

// Error is a refusal: the library's code and the line the programs would
// print for it, without the program's name.
type Error struct {
	Code        int
	SystemError int
	Message     string
}

func (e *Error) Error() string { return e.Message }

// CodeName is the code's English name, e.g. "PWP_ERR_NOT_OPENED".
func (e *Error) CodeName() string { return C.GoString(C.pwp_code_name(C.pwp_code(e.Code))) }

func check(code C.pwp_code, e *C.pwp_error) error {
	if code == C.PWP_OK {
		return nil
	}
	return &Error{
		Code:        int(code),
		SystemError: int(e.system_error),
		Message:     C.GoString(&e.message[0]),
	}
}

// Context is one pwp_context: the user's keys, cached; usable from many
// goroutines at once.
type Context struct{ c *C.pwp_context }

// Open opens a context for the effective user; the environment is read now.
func Open() (*Context, error) {
	var e C.pwp_error
	var c *C.pwp_context
	if err := check(C.pwp_open(&c, 0, &e), &e); err != nil {
		return nil, err
	}
	return &Context{c}, nil
}

// Close wipes the cached keys.
func (ctx *Context) Close() {
	C.pwp_close(ctx.c)
	ctx.c = nil
}

// cBytes copies b into C memory, since the library must not keep a
// pointer to Go memory; nil stays NULL. free wipes and releases it.
func cBytes(b []byte) (p unsafe.Pointer, size C.size_t, free func()) {
	if b == nil {
		return nil, 0, func() {}
	}
	n := len(b)
	p = C.malloc(C.size_t(n + 1)) // never NULL for empty data
	copy(unsafe.Slice((*byte)(p), n), b)
	return p, C.size_t(n), func() {
		Wipe(unsafe.Slice((*byte)(p), n))
		C.free(p)
	}
}

// Protect makes a blob of data; the same entropy (nil for none) opens it.
func (ctx *Context) Protect(data, entropy []byte, description string) ([]byte, error) {
	if data == nil {
		data = []byte{}
	}
	d, dn, freeData := cBytes(data)
	defer freeData()
	en, enn, freeEntropy := cBytes(entropy)
	defer freeEntropy()
	var desc *C.char // NULL: no description
	if description != "" {
		desc = C.CString(description)
		defer C.free(unsafe.Pointer(desc))
	}
	var blob *C.uchar
	var size C.size_t
	var e C.pwp_error
	if err := check(C.pwp_protect(ctx.c, d, dn, en, enn, desc, C.PWP_UI_FORBIDDEN, &blob, &size, &e), &e); err != nil {
		return nil, err
	}
	defer C.pwp_free(unsafe.Pointer(blob))
	return C.GoBytes(unsafe.Pointer(blob), C.int(size)), nil
}

// Unprotect opens a blob made for this user with the entropy given.
func (ctx *Context) Unprotect(blob, entropy []byte) (data []byte, description string, err error) {
	b, bn, freeBlob := cBytes(blob)
	defer freeBlob()
	en, enn, freeEntropy := cBytes(entropy)
	defer freeEntropy()
	var out *C.uchar
	var size C.size_t
	var desc *C.char
	var e C.pwp_error
	if err := check(C.pwp_unprotect(ctx.c, b, bn, en, enn, C.PWP_UI_FORBIDDEN, &out, &size, &desc, &e), &e); err != nil {
		return nil, "", err
	}
	defer C.pwp_free(unsafe.Pointer(out)) // wiped by the library
	defer C.pwp_free(unsafe.Pointer(desc))
	return C.GoBytes(unsafe.Pointer(out), C.int(size)), C.GoString(desc), nil
}

// ProtectText does what pwprotect does with a line: UTF-8 text to uppercase hex.
func (ctx *Context) ProtectText(text []byte) (string, error) {
	if text == nil {
		text = []byte{} // refused as an empty line, like pwprotect's
	}
	t, tn, freeText := cBytes(text)
	defer freeText()
	var hex *C.char
	var e C.pwp_error
	if err := check(C.pwp_protect_text(ctx.c, (*C.char)(t), tn, &hex, &e), &e); err != nil {
		return "", err
	}
	defer C.pwp_free(unsafe.Pointer(hex))
	return C.GoString(hex), nil
}

// UnprotectText does what pwunprotect does with a line: hex to the text.
func (ctx *Context) UnprotectText(hex string) ([]byte, error) {
	h := C.CString(hex)
	defer C.free(unsafe.Pointer(h))
	var text *C.char
	var e C.pwp_error
	if err := check(C.pwp_unprotect_text(ctx.c, h, &text, &e), &e); err != nil {
		return nil, err
	}
	defer C.pwp_free(unsafe.Pointer(text)) // wiped by the library
	return C.GoBytes(unsafe.Pointer(text), C.int(C.strlen(text))), nil
}

// Version is the library's version, e.g. "1.0.0".
func Version() string { return C.GoString(C.pwp_version_string()) }

// Wipe clears b: for the copies Go holds of a secret.
func Wipe(b []byte) {
	for i := range b {
		b[i] = 0
	}
}
