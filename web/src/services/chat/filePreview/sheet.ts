// The sheets of a workbook as plain tables of the cells' shown text.
import ExcelJS from 'exceljs'
import { SHEET_COLUMNS, SHEET_ROWS } from './kind'

export interface SheetTable {
  name: string
  rows: string[][]
  /** Rows or columns past the drawn ones. */
  cut: boolean
}

export async function readSheets(bytes: Uint8Array): Promise<SheetTable[]> {
  const book = new ExcelJS.Workbook()
  await book.xlsx.load(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer)
  return book.worksheets.map((sheet) => {
    const rows: string[][] = []
    const lastRow = Math.min(sheet.rowCount, SHEET_ROWS)
    const lastColumn = Math.min(sheet.columnCount, SHEET_COLUMNS)
    for (let r = 1; r <= lastRow; r++) {
      const row = sheet.getRow(r)
      const cells: string[] = []
      for (let c = 1; c <= lastColumn; c++) cells.push(row.getCell(c).text ?? '')
      rows.push(cells)
    }
    return { name: sheet.name, rows, cut: sheet.rowCount > SHEET_ROWS || sheet.columnCount > SHEET_COLUMNS }
  })
}
