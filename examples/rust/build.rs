// Links libpwprotect.so.1 through its development link (libpwprotect-dev).
// PWPROTECT_LIB_DIR names another folder, such as a build tree.
fn main() {
    println!("cargo:rerun-if-env-changed=PWPROTECT_LIB_DIR");
    if let Ok(dir) = std::env::var("PWPROTECT_LIB_DIR") {
        println!("cargo:rustc-link-search=native={dir}");
    }
    println!("cargo:rustc-link-lib=dylib=pwprotect");
}
