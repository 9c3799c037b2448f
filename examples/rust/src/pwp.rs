//! libpwprotect's C interface (include/pwprotect/pwprotect.h) and a small
//! safe wrapper over it.
#![allow(dead_code)] // the whole interface, whether this program uses it or not

use std::ffi::{c_char, c_int, c_uint, c_ulong, c_void, CStr};
use std::fmt;
use std::ptr;

pub const PWP_MESSAGE_SIZE: usize = 1024;
/// CRYPTPROTECT_UI_FORBIDDEN's counterpart: accepted, no user interface exists.
pub const PWP_UI_FORBIDDEN: c_uint = 0x1;
/// A machine scope: refused with code 19 (PWP_ERR_MACHINE_SCOPE).
pub const PWP_LOCAL_MACHINE: c_uint = 0x4;
/// CRYPTPROTECT_VERIFY_PROTECTION's counterpart, for pwp_unprotect and
/// pwp_unprotect_into: PWP_NEW_PROTECTION_REQUIRED when the blob's key is no
/// longer the preferred one.
pub const PWP_VERIFY_PROTECTION: c_uint = 0x40;
pub const PWP_OK: c_int = 0;
pub const PWP_ERR_BUFFER_TOO_SMALL: c_int = 17;
/// A success, under PWP_VERIFY_PROTECTION: the blob opened and should be
/// protected again.
pub const PWP_NEW_PROTECTION_REQUIRED: c_int = 20;

/// pwp_error: the caller owns it; filled on failure only.
#[repr(C)]
pub struct PwpError {
    pub code: c_int, // pwp_code: a C enum, int-sized
    pub system_error: c_int,
    pub message: [c_char; PWP_MESSAGE_SIZE],
}

#[repr(C)]
pub struct PwpContext {
    _opaque: [u8; 0],
}

extern "C" {
    pub fn pwp_version() -> c_ulong;
    pub fn pwp_version_string() -> *const c_char;
    pub fn pwp_open(context: *mut *mut PwpContext, flags: c_uint, error: *mut PwpError) -> c_int;
    pub fn pwp_close(context: *mut PwpContext);
    pub fn pwp_protect(
        context: *mut PwpContext,
        data: *const c_void,
        size: usize,
        entropy: *const c_void,
        entropy_size: usize,
        description: *const c_char,
        flags: c_uint,
        blob: *mut *mut u8,
        blob_size: *mut usize,
        error: *mut PwpError,
    ) -> c_int;
    pub fn pwp_unprotect(
        context: *mut PwpContext,
        blob: *const c_void,
        blob_size: usize,
        entropy: *const c_void,
        entropy_size: usize,
        flags: c_uint,
        data: *mut *mut u8,
        data_size: *mut usize,
        description: *mut *mut c_char,
        error: *mut PwpError,
    ) -> c_int;
    pub fn pwp_unprotect_into(
        context: *mut PwpContext,
        blob: *const c_void,
        blob_size: usize,
        entropy: *const c_void,
        entropy_size: usize,
        flags: c_uint,
        buffer: *mut c_void,
        buffer_size: usize,
        data_size: *mut usize,
        error: *mut PwpError,
    ) -> c_int;
    pub fn pwp_protect_text(
        context: *mut PwpContext,
        text: *const c_char,
        size: usize,
        hex: *mut *mut c_char,
        error: *mut PwpError,
    ) -> c_int;
    pub fn pwp_unprotect_text(
        context: *mut PwpContext,
        hex: *const c_char,
        text: *mut *mut c_char,
        error: *mut PwpError,
    ) -> c_int;
    pub fn pwp_free(memory: *mut c_void);
    pub fn pwp_code_name(code: c_int) -> *const c_char;
}

/// A refusal: the library's code and the line the programs would print.
#[derive(Debug, Clone)]
pub struct Error {
    pub code: i32,
    pub system_error: i32,
    pub message: String,
}

impl Error {
    /// The code's English name, e.g. "PWP_ERR_NOT_OPENED".
    pub fn code_name(&self) -> String {
        // SAFETY: pwp_code_name never returns NULL; the text is static.
        unsafe { CStr::from_ptr(pwp_code_name(self.code)) }.to_string_lossy().into_owned()
    }
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str(&self.message)
    }
}

impl std::error::Error for Error {}

fn blank_error() -> PwpError {
    PwpError { code: PWP_OK, system_error: 0, message: [0; PWP_MESSAGE_SIZE] }
}

fn check(code: c_int, error: &PwpError) -> Result<(), Error> {
    if code == PWP_OK {
        return Ok(());
    }
    // SAFETY: the library leaves message zero-ended.
    let message = unsafe { CStr::from_ptr(error.message.as_ptr()) };
    Err(Error {
        code,
        system_error: error.system_error,
        message: message.to_string_lossy().into_owned(),
    })
}

/// Memory the library returned; pwp_free wipes and frees it on drop.
pub struct Secret {
    data: *mut u8,
    size: usize,
}

impl Secret {
    pub fn as_bytes(&self) -> &[u8] {
        if self.data.is_null() {
            return &[];
        }
        // SAFETY: the library returned size bytes at data, alive until pwp_free.
        unsafe { std::slice::from_raw_parts(self.data, self.size) }
    }
}

impl Drop for Secret {
    fn drop(&mut self) {
        // SAFETY: data came from the library (or is NULL, which pwp_free accepts).
        unsafe { pwp_free(self.data.cast()) }
    }
}

// The library's memory may be freed from any thread.
unsafe impl Send for Secret {}

fn raw(bytes: Option<&[u8]>) -> (*const c_void, usize) {
    bytes.map_or((ptr::null(), 0), |b| (b.as_ptr().cast(), b.len()))
}

/// One context: the user's keys, cached. Usable from many threads at once.
pub struct Context(*mut PwpContext);

unsafe impl Send for Context {}
unsafe impl Sync for Context {}

impl Context {
    pub fn open() -> Result<Context, Error> {
        let mut context = ptr::null_mut();
        let mut error = blank_error();
        // SAFETY: both pointers are valid for the call.
        check(unsafe { pwp_open(&mut context, 0, &mut error) }, &error)?;
        Ok(Context(context))
    }

    /// data to a blob; the same entropy is needed to open it.
    pub fn protect(
        &self,
        data: &[u8],
        entropy: Option<&[u8]>,
        description: Option<&CStr>,
    ) -> Result<Secret, Error> {
        let (entropy, entropy_size) = raw(entropy);
        let mut blob = Secret { data: ptr::null_mut(), size: 0 };
        let mut error = blank_error();
        // A slice's pointer is never null, so empty data is protected, not refused.
        let code = unsafe {
            pwp_protect(
                self.0,
                data.as_ptr().cast(),
                data.len(),
                entropy,
                entropy_size,
                description.map_or(ptr::null(), CStr::as_ptr),
                PWP_UI_FORBIDDEN,
                &mut blob.data,
                &mut blob.size,
                &mut error,
            )
        };
        check(code, &error)?;
        Ok(blob)
    }

    /// A blob to its data (in the library's secret memory) and description.
    pub fn unprotect(&self, blob: &[u8], entropy: Option<&[u8]>) -> Result<(Secret, String), Error> {
        let (entropy, entropy_size) = raw(entropy);
        let mut data = Secret { data: ptr::null_mut(), size: 0 };
        let mut description: *mut c_char = ptr::null_mut();
        let mut error = blank_error();
        let code = unsafe {
            pwp_unprotect(
                self.0,
                blob.as_ptr().cast(),
                blob.len(),
                entropy,
                entropy_size,
                PWP_UI_FORBIDDEN,
                &mut data.data,
                &mut data.size,
                &mut description,
                &mut error,
            )
        };
        check(code, &error)?;
        let text = if description.is_null() {
            String::new()
        } else {
            // SAFETY: zero-ended UTF-8 from the library, freed right after.
            let text = unsafe { CStr::from_ptr(description) }.to_string_lossy().into_owned();
            unsafe { pwp_free(description.cast()) };
            text
        };
        Ok((data, text))
    }

    /// What pwprotect does with a line: UTF-8 text to uppercase hex (text
    /// that is not UTF-8 is refused by the library).
    pub fn protect_text(&self, text: &[u8]) -> Result<String, Error> {
        let mut hex: *mut c_char = ptr::null_mut();
        let mut error = blank_error();
        let code =
            unsafe { pwp_protect_text(self.0, text.as_ptr().cast(), text.len(), &mut hex, &mut error) };
        check(code, &error)?;
        // SAFETY: zero-ended ASCII from the library, freed right after.
        let out = unsafe { CStr::from_ptr(hex) }.to_string_lossy().into_owned();
        unsafe { pwp_free(hex.cast()) };
        Ok(out)
    }

    /// What pwunprotect does with a line: hex to the text, left in the
    /// library's secret memory (without its zero byte) until dropped.
    pub fn unprotect_text(&self, hex: &CStr) -> Result<Secret, Error> {
        let mut text: *mut c_char = ptr::null_mut();
        let mut error = blank_error();
        let code = unsafe { pwp_unprotect_text(self.0, hex.as_ptr(), &mut text, &mut error) };
        check(code, &error)?;
        // SAFETY: zero-ended text from the library.
        let size = unsafe { CStr::from_ptr(text) }.to_bytes().len();
        Ok(Secret { data: text.cast(), size })
    }
}

impl Drop for Context {
    fn drop(&mut self) {
        // SAFETY: the context came from pwp_open and is closed once.
        unsafe { pwp_close(self.0) }
    }
}

/// The library's version, e.g. "1.0.0".
pub fn version() -> String {
    // SAFETY: a static zero-ended text.
    unsafe { CStr::from_ptr(pwp_version_string()) }.to_string_lossy().into_owned()
}
