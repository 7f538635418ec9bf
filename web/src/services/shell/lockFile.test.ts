import { describe, expect, it } from 'vitest'
import { parseLockFile } from './lockFile'

describe('lock file', () => {
  it.each([
    ['{"enable":true,"password":"pbkdf2-sha256$1$a$b"}', { enable: true, password: 'pbkdf2-sha256$1$a$b' }],
    ['{"enable":false,"password":""}', { enable: false, password: '' }],
    ['{"enable":"yes","password":""}', null],
    ['{"enable":true}', null],
    ['not json', null],
    ['', null],
    [null, null],
  ])('%s', (text, state) => expect(parseLockFile(text)).toEqual(state))
})
