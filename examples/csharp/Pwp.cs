// libpwprotect from C#, through P/Invoke: what ProtectedData gives on
// Windows, here on the user's pwprotect key store.
//
// .NET's collector copies and moves managed arrays: the byte[] these methods
// return are the runtime's, which the library cannot wipe. Clear them
// yourself once done (Array.Clear or CryptographicOperations.ZeroMemory),
// and keep secrets out of strings.

using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Pwprotect
{
    public enum PwpCode
    {
        Ok = 0,
        EmptyData = 1,
        UnsafeStore = 2,
        NoSpace = 3,
        KeyMissing = 4,
        MalformedBlob = 5,
        NotOpened = 6,
        SystemError = 7,
        TpmUnreachable = 8,
        TpmLibrariesMissing = 9,
        NotUnsealed = 10,
        TpmRefused = 11,
        TpmAnswerUnusable = 12,
        NoStorePlace = 13,
        MalformedCredential = 14,
        NoResource = 15,
        InvalidArgument = 16,
        BufferTooSmall = 17,
        UserChanged = 18,
        MachineScope = 19,
        // A success, not a refusal: under PWP_VERIFY_PROTECTION (0x40) the
        // blob opened and should be protected again.
        NewProtectionRequired = 20,
    }

    /// <summary>A refusal: the library's code and the line the programs
    /// would print for it, without the program's name.</summary>
    public sealed class PwpException : Exception
    {
        public PwpCode Code { get; }
        public int SystemError { get; }
        public PwpException(PwpCode code, int systemError, string message) : base(message)
        {
            Code = code;
            SystemError = systemError;
        }
    }

    internal static class Native
    {
        private const string Library = "libpwprotect.so.1";
        public const uint UiForbidden = 0x1;
        public const int MessageSize = 1024;

        [StructLayout(LayoutKind.Sequential)]
        public unsafe struct PwpError
        {
            public int Code;
            public int SystemError;
            public fixed byte Message[MessageSize];
        }

        [DllImport(Library, EntryPoint = "pwp_open")]
        public static extern int Open(out IntPtr context, uint flags, ref PwpError error);

        [DllImport(Library, EntryPoint = "pwp_close")]
        public static extern void Close(IntPtr context);

        [DllImport(Library, EntryPoint = "pwp_protect")]
        public static extern unsafe int Protect(IntPtr context, byte* data, UIntPtr size,
            byte* entropy, UIntPtr entropySize, byte* description, uint flags,
            out IntPtr blob, out UIntPtr blobSize, ref PwpError error);

        [DllImport(Library, EntryPoint = "pwp_unprotect")]
        public static extern unsafe int Unprotect(IntPtr context, byte* blob, UIntPtr blobSize,
            byte* entropy, UIntPtr entropySize, uint flags, out IntPtr data, out UIntPtr dataSize,
            out IntPtr description, ref PwpError error);

        [DllImport(Library, EntryPoint = "pwp_unprotect_into")]
        public static extern unsafe int UnprotectInto(IntPtr context, byte* blob, UIntPtr blobSize,
            byte* entropy, UIntPtr entropySize, uint flags, byte* buffer, UIntPtr bufferSize,
            out UIntPtr dataSize, ref PwpError error);

        [DllImport(Library, EntryPoint = "pwp_free")]
        public static extern void Free(IntPtr memory);

        [DllImport(Library, EntryPoint = "pwp_version_string")]
        public static extern IntPtr VersionString();
    }

    /// <summary>One context: the user's keys, cached; usable from many
    /// threads at once. Dispose wipes the cached keys.</summary>
    public sealed class PwpContext : IDisposable
    {
        private IntPtr _context;

        public PwpContext()
        {
            var error = new Native.PwpError();
            Check(Native.Open(out _context, 0, ref error), ref error);
        }

        public static string Version => Marshal.PtrToStringUTF8(Native.VersionString())!;

        /// <summary>Like ProtectedData.Protect with DataProtectionScope.CurrentUser.</summary>
        public unsafe byte[] Protect(byte[] data, byte[]? entropy = null, string? description = null)
        {
            if (data == null) throw new ArgumentNullException(nameof(data));
            byte[]? desc = description == null ? null : Encoding.UTF8.GetBytes(description + "\0");
            var error = new Native.PwpError();
            byte one = 0; // a pointer for empty data, which is protected, not refused
            fixed (byte* d = data)
            fixed (byte* e = entropy)
            fixed (byte* s = desc)
            {
                int code = Native.Protect(_context, data.Length == 0 ? &one : d,
                    (UIntPtr)data.Length, e, (UIntPtr)(entropy?.Length ?? 0), s,
                    Native.UiForbidden, out IntPtr blob, out UIntPtr size, ref error);
                Check(code, ref error);
                try
                {
                    var result = new byte[(int)size];
                    Marshal.Copy(blob, result, 0, result.Length);
                    return result;
                }
                finally
                {
                    Native.Free(blob);
                }
            }
        }

        /// <summary>Like ProtectedData.Unprotect; the description comes out too.</summary>
        public unsafe byte[] Unprotect(byte[] blob, byte[]? entropy, out string description)
        {
            if (blob == null) throw new ArgumentNullException(nameof(blob));
            var error = new Native.PwpError();
            fixed (byte* b = blob)
            fixed (byte* e = entropy)
            {
                int code = Native.Unprotect(_context, b, (UIntPtr)blob.Length, e,
                    (UIntPtr)(entropy?.Length ?? 0), Native.UiForbidden, out IntPtr data,
                    out UIntPtr size, out IntPtr desc, ref error);
                Check(code, ref error);
                try
                {
                    description = desc == IntPtr.Zero ? "" : Marshal.PtrToStringUTF8(desc)!;
                    var result = new byte[(int)size];
                    Marshal.Copy(data, result, 0, result.Length);
                    return result;
                }
                finally
                {
                    Native.Free(data); // wiped by the library
                    Native.Free(desc);
                }
            }
        }

        /// <summary>Opens the blob into the caller's buffer (pinned memory
        /// the caller clears); returns the size of the data.</summary>
        public unsafe int UnprotectInto(byte[] blob, byte[]? entropy, Span<byte> buffer)
        {
            var error = new Native.PwpError();
            fixed (byte* b = blob)
            fixed (byte* e = entropy)
            fixed (byte* target = buffer)
            {
                int code = Native.UnprotectInto(_context, b, (UIntPtr)blob.Length, e,
                    (UIntPtr)(entropy?.Length ?? 0), Native.UiForbidden, target,
                    (UIntPtr)buffer.Length, out UIntPtr size, ref error);
                Check(code, ref error);
                return (int)size;
            }
        }

        public void Dispose()
        {
            if (_context != IntPtr.Zero)
            {
                Native.Close(_context);
                _context = IntPtr.Zero;
            }
            GC.SuppressFinalize(this);
        }

        ~PwpContext() => Dispose();

        private static unsafe void Check(int code, ref Native.PwpError error)
        {
            if (code == (int)PwpCode.Ok) return;
            fixed (byte* m = error.Message)
            {
                string message = Marshal.PtrToStringUTF8((IntPtr)m) ?? "";
                throw new PwpException((PwpCode)code, error.SystemError, message);
            }
        }
    }

    public static class Example
    {
        // dotnet run -- "some secret": protects it with entropy, opens it again.
        public static int Main(string[] args)
        {
            try
            {
                using var context = new PwpContext();
                byte[] entropy = Encoding.UTF8.GetBytes("myapp");
                byte[] secret = Encoding.UTF8.GetBytes(args.Length > 0 ? args[0] : "hunter2");
                byte[] blob = context.Protect(secret, entropy, "db password");
                byte[] back = context.Unprotect(blob, entropy, out string description);
                Console.WriteLine($"{blob.Length} bytes of blob, \"{description}\", "
                                  + $"round trip {(back.AsSpan().SequenceEqual(secret) ? "ok" : "FAILED")}");
                Array.Clear(secret);
                Array.Clear(back);
                return 0;
            }
            catch (PwpException e)
            {
                Console.Error.WriteLine($"pwp-example: {e.Message}");
                return 2;
            }
        }
    }
}
