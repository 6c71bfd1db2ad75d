/*
 * Owns one heap block of T and counts the leading slots in use; indexing and Remove raise a
 * vexa::Exception beyond that count. Growth, assignment, Initialize and Clear allocate the new
 * block before freeing the old one, so a failed allocation leaves the array as it was. References
 * to elements end with each such replacement.
 */
#ifndef vexa_DynArray_h
#define vexa_DynArray_h

#include "common/Exception.h"

#include <new>

namespace vexa
{

// Growable array of the numerical code. Capacity grows as 5, 11, 23, 47, ...
// and element access is bounds-checked. Elements are copied by assignment, so
// T must be default-constructible and assignable.
template<typename T>
class DynArray
{
public:
  DynArray()
    : m_Data(Allocate_(5))
    , m_Capacity(5)
  {
  }

  // Takes the other array's capacity as well as its elements, so later growth continues from the
  // same step.
  DynArray(const DynArray & other)
    : m_Data(Allocate_(other.m_Capacity))
    , m_Capacity(other.m_Capacity)
    , m_Size(other.m_Size)
  {
    for (unsigned int i = 0; i < m_Size; ++i)
    {
      m_Data[i] = other.m_Data[i];
    }
  }

  DynArray &
  operator=(const DynArray & other)
  {
    if (this == &other)
    {
      return *this;
    }
    T * block = Allocate_(other.m_Capacity);
    for (unsigned int i = 0; i < other.m_Size; ++i)
    {
      block[i] = other.m_Data[i];
    }
    delete[] m_Data;
    m_Data = block;
    m_Capacity = other.m_Capacity;
    m_Size = other.m_Size;
    return *this;
  }

  ~DynArray() { delete[] m_Data; }

  void
  Append(const T & value)
  {
    if (m_Size == m_Capacity)
    {
      // The value may live inside the block being replaced.
      const T copy = value;
      this->Grow_(2 * m_Capacity + 1);
      m_Data[m_Size++] = copy;
      return;
    }
    m_Data[m_Size++] = value;
  }

  void
  Remove(unsigned int index)
  {
    if (index >= m_Size)
    {
      vexaExceptionMacro("DynArray::Remove access out of bounds, index = " << index << ", size = " << m_Size);
    }
    // Shifts the later elements down by one, so order is kept and the cost grows with what follows
    // index; removing the last element moves nothing.
    for (unsigned int k = index; k + 1 < m_Size; ++k)
    {
      m_Data[k] = m_Data[k + 1];
    }
    // The vacated slot keeps its old value until it is overwritten or the block is freed.
    --m_Size;
  }

  // Reserves room for n elements (capacity n + 1); never shrinks.
  void
  Allocate(unsigned int n)
  {
    if (n == 0 || n <= m_Size)
    {
      return;
    }
    this->Grow_(n + 1);
  }

  void
  Initialize(unsigned int n, const T & value)
  {
    // value may refer to an element of the block deleted below, so it is copied first.
    const T copy = value;
    T *     block = Allocate_(n + 1);
    delete[] m_Data;
    m_Data = block;
    // The spare slot lets one Append follow without reallocating; n = 0 gives capacity 1.
    m_Capacity = n + 1;
    m_Size = n;
    for (unsigned int i = 0; i < n; ++i)
    {
      m_Data[i] = copy;
    }
  }

  void
  Clear()
  {
    T * block = Allocate_(5);
    delete[] m_Data;
    m_Data = block;
    m_Capacity = 5;
    m_Size = 0;
  }

  unsigned int
  GetSize() const
  {
    return m_Size;
  }

  unsigned int
  GetCapacity() const
  {
    return m_Capacity;
  }

  T &
  operator[](unsigned int i)
  {
    if (i >= m_Size)
    {
      ThrowOutOfBounds_(i);
    }
    return m_Data[i];
  }

  const T &
  operator[](unsigned int i) const
  {
    if (i >= m_Size)
    {
      ThrowOutOfBounds_(i);
    }
    return m_Data[i];
  }

private:
  // Slots of built-in types come uninitialised, so only those below m_Size hold meaningful values.
  static T *
  Allocate_(unsigned int n)
  {
    T * block = new (std::nothrow) T[n];
    if (block == nullptr)
    {
      vexaExceptionMacro("DynArray: Failed allocating " << n << " elements");
    }
    return block;
  }

  void
  Grow_(unsigned int capacity)
  {
    T * block = Allocate_(capacity);
    for (unsigned int i = 0; i < m_Size; ++i)
    {
      block[i] = m_Data[i];
    }
    delete[] m_Data;
    m_Data = block;
    m_Capacity = capacity;
  }

  [[noreturn]] void
  ThrowOutOfBounds_(unsigned int i) const
  {
    vexaExceptionMacro("DynArray[i] access out of bounds, index = " << i << ", size = " << m_Size);
  }

  T *          m_Data;
  unsigned int m_Capacity;
  unsigned int m_Size = 0;
};

} // namespace vexa

#endif
