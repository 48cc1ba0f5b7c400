module tessera/interop

go 1.19
