module tesserabench/gopeer

go 1.19
