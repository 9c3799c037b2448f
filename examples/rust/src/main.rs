//! Protect a line as pwprotect does, or open one as pwunprotect does:
//!
//!     printf 'hunter2\n' | pwp_example > secret.hex
//!     pwp_example -d < secret.hex
//!
//! Exits 0 on success, 1 when input or output fails, 2 when the library
//! refuses (one line on standard error).

mod pwp;

use std::ffi::CString;
use std::io::{self, BufRead, Write};
use std::process::ExitCode;

fn main() -> ExitCode {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let opening = args == ["-d"];
    if !args.is_empty() && !opening {
        eprintln!("usage: pwp_example [-d] < input");
        return ExitCode::from(2);
    }
    let mut line = Vec::new();
    if let Err(e) = io::stdin().lock().read_until(b'\n', &mut line) {
        eprintln!("pwp_example: standard input: {e}");
        return ExitCode::from(1);
    }
    if line.ends_with(b"\n") {
        line.pop();
    }
    if line.ends_with(b"\r") {
        line.pop();
    }
    let result = pwp::Context::open().and_then(|context| {
        if opening {
            // Hex with a NUL in it is no hex: let the library refuse it.
            let hex = CString::new(line.clone()).unwrap_or_else(|_| CString::from(c"?"));
            context.unprotect_text(&hex).map(|text| text.as_bytes().to_vec())
        } else {
            context.protect_text(&line).map(String::into_bytes)
        }
    });
    line.fill(0);
    match result {
        Ok(mut bytes) => {
            let written = io::stdout().write_all(&bytes).and_then(|_| io::stdout().flush());
            bytes.fill(0);
            if let Err(e) = written {
                eprintln!("pwp_example: standard output: {e}");
                return ExitCode::from(1);
            }
            ExitCode::SUCCESS
        }
        Err(e) => {
            eprintln!("pwp_example: {e}");
            ExitCode::from(2)
        }
    }
}
